#!/usr/bin/env python3
"""A reader and writer of PMTiles version 3 archives with the standard library only,
written from the format's description, as an outside check of the hub's own.

  pmtiles.py list FILE
      prints one JSON object: "header" (every field by name) and "tiles", a list of
      [z, x, y, hex of the tile's bytes] in tile-id order; runs are expanded and tiles
      compressed with gzip are unpacked. Leaf directories are followed to any depth.

  pmtiles.py write FILE SPEC
      SPEC is a JSON file {"tiles": [[z, x, y, "text"], ...], "leaf": N, "gzip": bool}:
      consecutive ids with equal bytes become one run, every N entries go to a leaf
      directory (no leaves when N is 0), and with gzip the tiles are stored compressed
      (tile compression 2)."""
import gzip
import json
import struct
import sys

HEADER = struct.Struct("<7sBQQQQQQQQQQQBBBBBBiiiiBii")
NAMES = ["magic", "version", "rootOffset", "rootLength", "metadataOffset", "metadataLength",
         "leafOffset", "leafLength", "dataOffset", "dataLength", "addressedTiles", "tileEntries",
         "tileContents", "clustered", "internalCompression", "tileCompression", "tileType",
         "minZoom", "maxZoom", "minLonE7", "minLatE7", "maxLonE7", "maxLatE7", "centerZoom",
         "centerLonE7", "centerLatE7"]


def zxy_to_id(z, x, y):
    acc = sum(4 ** i for i in range(z))
    d = 0
    s = 1 << (z - 1) if z > 0 else 0
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x = s - 1 - x
                y = s - 1 - y
            x, y = y, x
        s >>= 1
    return acc + d


def id_to_zxy(tile_id):
    z, acc = 0, 0
    while acc + 4 ** z <= tile_id:
        acc += 4 ** z
        z += 1
    d = tile_id - acc
    x = y = 0
    s = 1
    n = 1 << z
    while s < n:
        rx = 1 & (d // 2)
        ry = 1 & (d ^ rx)
        if ry == 0:
            if rx == 1:
                x = s - 1 - x
                y = s - 1 - y
            x, y = y, x
        x += s * rx
        y += s * ry
        d //= 4
        s *= 2
    return z, x, y


def varint(buf, pos):
    v, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        if b < 0x80:
            return v, pos
        shift += 7


def put_varint(out, v):
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)


def decode_dir(data):
    buf = gzip.decompress(data)
    n, pos = varint(buf, 0)
    cols = []
    for _ in range(4):
        col = []
        for _ in range(n):
            v, pos = varint(buf, pos)
            col.append(v)
        cols.append(col)
    entries, last_id = [], 0
    for i in range(n):
        last_id += cols[0][i]
        off = cols[3][i]
        if off == 0 and i > 0:
            off = entries[-1][1] + entries[-1][2]
        else:
            off -= 1
        entries.append((last_id, off, cols[2][i], cols[1][i]))  # id, offset, length, run
    return entries


def encode_dir(entries):
    out = bytearray()
    put_varint(out, len(entries))
    last = 0
    for e in entries:
        put_varint(out, e[0] - last)
        last = e[0]
    for e in entries:
        put_varint(out, e[3])
    for e in entries:
        put_varint(out, e[2])
    for i, e in enumerate(entries):
        if i > 0 and e[1] == entries[i - 1][1] + entries[i - 1][2]:
            put_varint(out, 0)
        else:
            put_varint(out, e[1] + 1)
    return gzip.compress(bytes(out))


def list_archive(path):
    with open(path, "rb") as f:
        data = f.read()
    h = dict(zip(NAMES, HEADER.unpack_from(data, 0)))
    assert h["magic"] == b"PMTiles" and h["version"] == 3, h
    h["magic"] = h["magic"].decode()
    tiles = []

    def walk(entries):
        for tid, off, length, run in entries:
            if run == 0:
                start = h["leafOffset"] + off
                walk(decode_dir(data[start:start + length]))
                continue
            start = h["dataOffset"] + off
            body = data[start:start + length]
            if h["tileCompression"] == 2:
                body = gzip.decompress(body)
            for i in range(run):
                tiles.append([*id_to_zxy(tid + i), body.hex()])

    walk(decode_dir(data[h["rootOffset"]:h["rootOffset"] + h["rootLength"]]))
    print(json.dumps({"header": h, "tiles": tiles}))


def write_archive(path, spec):
    packed = spec.get("gzip", False)
    tiles = sorted(((zxy_to_id(z, x, y), text.encode()) for z, x, y, text in spec["tiles"]))
    entries, blob = [], bytearray()
    for tid, body in tiles:
        if entries and entries[-1][0] + entries[-1][3] == tid and last == body:
            e = entries[-1]
            entries[-1] = (e[0], e[1], e[2], e[3] + 1)
            continue
        stored = gzip.compress(body) if packed else body
        entries.append((tid, len(blob), len(stored), 1))
        blob += stored
        last = body
    leaf_size = spec.get("leaf", 0)
    leaves = bytearray()
    if leaf_size:
        root = []
        for at in range(0, len(entries), leaf_size):
            chunk = encode_dir(entries[at:at + leaf_size])
            root.append((entries[at][0], len(leaves), len(chunk), 0))
            leaves += chunk
    else:
        root = entries
    root_bytes = encode_dir(root)
    meta = gzip.compress(b'{"name":"written by pmtiles.py"}')
    root_at = HEADER.size
    meta_at = root_at + len(root_bytes)
    leaf_at = meta_at + len(meta)
    data_at = leaf_at + len(leaves)
    header = HEADER.pack(b"PMTiles", 3, root_at, len(root_bytes), meta_at, len(meta), leaf_at, len(leaves),
                         data_at, len(blob), len(tiles), len(entries), len(entries), 1, 2, 2 if packed else 1,
                         1, 0, max(t[0] for t in spec["tiles"]) if tiles else 0, 0, 0, 0, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(header + root_bytes + meta + leaves + blob)


if __name__ == "__main__":
    if sys.argv[1] == "list":
        list_archive(sys.argv[2])
    elif sys.argv[1] == "write":
        with open(sys.argv[3]) as f:
            write_archive(sys.argv[2], json.load(f))
    else:
        sys.exit("usage: pmtiles.py list FILE | write FILE SPEC")
