#!/usr/bin/python3
"""An outside check of the cluster store's crypto, written from the wire formats alone.

Subcommands (byte strings in hex, keys and boxes in standard Base64):
  sign SECRET NODE TIME BODY          -> the signature
  seal SECRET PLAIN                   -> sealed bytes
  open SECRET SEALED                  -> plain bytes
  box KX SECRET_TEXT                  -> a rekey box for that public key
  openbox NODE_KEY BOX                -> the secret text in the box
  derive SECRET LABEL PART...         -> the derived key
SECRET is the Home secret text itself (its bytes are the key material).
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

BODY_LABEL = b"tarvel-node-body-v1\n"
DERIVE_LABEL = b"tarvel-node-kdf-v1\n"
BOX_LABEL = b"tarvel-rekey-v1\n"
BOX_TAG = b"rekey"


def raw_pub(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def body_key(secret):
    return hashlib.sha256(BODY_LABEL + secret).digest()


def box_key(shared, epk, recipient):
    return hashlib.sha256(BOX_LABEL + shared + epk + recipient).digest()


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "sign":
        secret, node, time, body = args[0].encode(), args[1].encode(), args[2].encode(), bytes.fromhex(args[3])
        print(hmac.new(secret, node + b"\n" + time + b"\n" + body, hashlib.sha256).hexdigest())
    elif cmd == "seal":
        nonce = os.urandom(12)
        print((nonce + AESGCM(body_key(args[0].encode())).encrypt(nonce, bytes.fromhex(args[1]), None)).hex())
    elif cmd == "open":
        sealed = bytes.fromhex(args[1])
        print(AESGCM(body_key(args[0].encode())).decrypt(sealed[:12], sealed[12:], None).hex())
    elif cmd == "box":
        recipient = base64.b64decode(args[0])
        eph = X25519PrivateKey.generate()
        epk = raw_pub(eph.public_key())
        shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient))
        nonce = os.urandom(12)
        ct = AESGCM(box_key(shared, epk, recipient)).encrypt(nonce, args[1].encode(), BOX_TAG)
        print(base64.b64encode(epk + nonce + ct).decode())
    elif cmd == "openbox":
        key = X25519PrivateKey.from_private_bytes(base64.b64decode(args[0]))
        box = base64.b64decode(args[1])
        epk, nonce, ct = box[:32], box[32:44], box[44:]
        shared = key.exchange(X25519PublicKey.from_public_bytes(epk))
        print(AESGCM(box_key(shared, epk, raw_pub(key.public_key()))).decrypt(nonce, ct, BOX_TAG).decode())
    elif cmd == "derive":
        msg = DERIVE_LABEL + args[1].encode() + b"\n"
        for part in args[2:]:
            p = bytes.fromhex(part)
            msg += struct.pack(">I", len(p)) + p
        print(hmac.new(args[0].encode(), msg, hashlib.sha256).hexdigest())
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
