#!/usr/bin/python3
"""A stand-in for the model RPC worker: listens where it is told and echoes every byte;
it ends with the node that started it.

    rpc_echo.py -H HOST -p PORT
"""
import os
import socket
import sys
import threading
import time


def echo(c):
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main(argv):
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    host, port = argv[argv.index("-H") + 1], int(argv[argv.index("-p") + 1])
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind((host, port))
    ln.listen(8)
    while True:
        c, _ = ln.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
