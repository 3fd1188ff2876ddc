#!/usr/bin/python3
# A plugin whose child leaves its session and process group and forks a grandchild
# that keeps writing to standard output.
import os
import signal
import time

if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        while True:
            print("tick", flush=True)
            time.sleep(0.5)
    os._exit(0)
# Idles until the hub stops the plugin.
while True:
    signal.pause()
