#!/usr/bin/python3
# A plugin that grows a fork tree of 10 levels (each process starts two), its leaves
# and inner processes waiting as sleep; a fork refused is told with its errno.
import errno
import os
import signal


def grow(level):
    for _ in range(2):
        try:
            pid = os.fork()
        except OSError as e:
            print("fork failed errno %d" % e.errno, flush=True)
            return
        if pid == 0:
            if level < 10:
                grow(level + 1)
            os.execv("/bin/sleep", ["sleep", "3600"])


grow(1)
# Idles until the hub stops the plugin.
while True:
    signal.pause()
