#!/usr/bin/python3
# A plugin that reads every /proc/*/environ it can see and tells how many processes it
# saw and how many other plugins' tokens it found.
import os
import signal

mine = os.environ["TARVEL_PLUGIN_TOKEN"].encode()
seen, foreign = 0, set()
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open("/proc/" + name + "/environ", "rb") as f:
            env = f.read()
    except OSError:
        continue
    seen += 1
    for var in env.split(b"\0"):
        if var.startswith(b"TARVEL_PLUGIN_TOKEN=") and var[len(b"TARVEL_PLUGIN_TOKEN="):] != mine:
            foreign.add(var)
print("snoop saw %d foreign %d" % (seen, len(foreign)), flush=True)
# Idles until the hub stops the plugin.
while True:
    signal.pause()
