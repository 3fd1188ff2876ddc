#!/usr/bin/python3
# A plugin that maps 4 GiB of shared memory and touches 1 GiB of it, then tells its
# peak resident memory.
import mmap
import signal


def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


try:
    m = mmap.mmap(-1, 4 << 30, flags=mmap.MAP_SHARED | mmap.MAP_ANONYMOUS)
except OSError as e:
    print("mmap refused errno %d hwm %d" % (e.errno, hwm()), flush=True)
else:
    for off in range(0, 1 << 30, 4096):
        m[off] = 1
    print("touched hwm %d" % hwm(), flush=True)
# Idles until the hub stops the plugin.
while True:
    signal.pause()
