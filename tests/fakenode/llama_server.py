#!/usr/bin/python3
"""A stand-in for the model server of the compute pool, taking the same flags:

    llama_server.py -m FILE --host HOST --port PORT ... --rpc A,B --device ... -ts ...

It writes its arguments, one a line, to argv-<pid> in the directory FAKE_LLAMA_DIR
names and appends its pid to "starts" there. For each worker address of --rpc it sends
"ping <i>" and writes what comes back to echo-<i>. GET /health answers 503 until a
file "ready" exists in that directory, then 200; POST /v1/chat/completions answers
"pooled hello" and records the request body in "chat". It ends with the hub.
"""
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = os.environ["FAKE_LLAMA_DIR"]


def put(name, text):
    with open(os.path.join(DIR, name + ".tmp"), "w") as f:
        f.write(text)
    os.replace(os.path.join(DIR, name + ".tmp"), os.path.join(DIR, name))


def ping(i, addr):
    host, port = addr.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=10) as c:
            want = ("ping %d" % i).encode()
            c.sendall(want)
            got = b""
            while len(got) < len(want):
                data = c.recv(1024)
                if not data:
                    break
                got += data
            put("echo-%d" % i, got.decode(errors="replace"))
    except OSError as e:
        put("echo-%d" % i, "error: %s" % e)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            ready = os.path.exists(os.path.join(DIR, "ready"))
            self.answer(200 if ready else 503, {"status": "ok" if ready else "loading model"})
        else:
            self.answer(404, {})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/v1/chat/completions":
            self.answer(404, {})
            return
        put("chat", body.decode())
        self.answer(200, {"choices": [{"message": {"role": "assistant", "content": "pooled hello"}}],
                          "usage": {"total_tokens": 3}})


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main(argv):
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    put("argv-%d" % os.getpid(), "\n".join(argv[1:]) + "\n")
    with open(os.path.join(DIR, "starts"), "a") as f:
        f.write("%d\n" % os.getpid())
    port = int(argv[argv.index("--port") + 1])
    for i, addr in enumerate(argv[argv.index("--rpc") + 1].split(",")):
        threading.Thread(target=ping, args=(i, addr), daemon=True).start()
    ThreadingHTTPServer((argv[argv.index("--host") + 1], port), Handler).serve_forever()


if __name__ == "__main__":
    main(sys.argv)
