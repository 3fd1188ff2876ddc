#!/usr/bin/python3
"""Posts one sealed, signed node sync to a hub, the way another node of the Home would.

    node_sync.py URL CLUSTER_DIR [--tamper] [--home HOME_ID] [--pad BYTES]

CLUSTER_DIR is the sending node's cluster directory: its "cluster_secret" signs and seals,
its "cluster_state.json" gives the node id and the replicated state sent. --tamper flips
one byte of the sealed body after signing; --home sends the state as another Home's;
--pad adds that many bytes of padding to the plain text. Prints the status, the reply's
error code, and for a 200 whether the reply opened and its Home id:
    200 opened h_...   |   401 refused bad signature
"""
import json
import os
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cluster_crypto import body_key  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
import hashlib  # noqa: E402
import hmac  # noqa: E402

SHARED = ("homeId", "clock", "nodes", "placements", "accounts", "dataNode", "clients", "rekey")


def main(argv):
    url, cdir, opts = argv[1], argv[2], argv[3:]
    secret = open(os.path.join(cdir, "cluster_secret"), "rb").read().strip()
    state = json.load(open(os.path.join(cdir, "cluster_state.json")))
    node = state["self"]
    shared = {k: state[k] for k in SHARED if k in state}
    if "--home" in opts:
        shared["homeId"] = opts[opts.index("--home") + 1]
    msg = {"state": shared}
    if "--pad" in opts:
        msg["pad"] = "x" * int(opts[opts.index("--pad") + 1])
    plain = json.dumps(msg).encode()
    nonce = os.urandom(12)
    body = nonce + AESGCM(body_key(secret)).encrypt(nonce, plain, None)
    now = str(int(time.time())).encode()
    sig = hmac.new(secret, node.encode() + b"\n" + now + b"\n" + body, hashlib.sha256).hexdigest()
    if "--tamper" in opts:
        body = body[:-1] + bytes([body[-1] ^ 1])
    req = urllib.request.Request(url.rstrip("/") + "/api/v1/node/sync", data=body, method="POST", headers={
        "Content-Type": "application/octet-stream", "X-Tarvel-Node": node, "X-Tarvel-Time": now.decode(),
        "X-Tarvel-Sig": sig})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            reply = r.read()
            rsig = hmac.new(secret, r.headers["X-Tarvel-Node"].encode() + b"\n" +
                            r.headers["X-Tarvel-Time"].encode() + b"\n" + reply, hashlib.sha256).hexdigest()
            if rsig != r.headers["X-Tarvel-Sig"]:
                print(r.status, "badly signed")
                return
            opened = json.loads(AESGCM(body_key(secret)).decrypt(reply[:12], reply[12:], None))
            print(r.status, "opened", opened["state"]["homeId"])
    except urllib.error.HTTPError as e:
        err = json.loads(e.read() or b"{}").get("error", {})
        print(e.code, err.get("code", ""), err.get("message", ""))


if __name__ == "__main__":
    main(sys.argv)
