"""A directory of release files over HTTP on loopback, for the hub's tests.

    releases.py DIR PORTFILE LOG

Serves DIR with http.server on 127.0.0.1 and a free port, written to PORTFILE once it
listens; every request's path is appended to LOG, one a line.
"""
import functools
import http.server
import os
import sys

directory, port_file, log = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        with open(log, "a") as f:
            f.write(self.path + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=directory))
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
