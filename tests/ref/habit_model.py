#!/usr/bin/env python3
"""An independent transcription of the habit model, written from its description, to
check the hub's model against.

Reads one JSON object on stdin: {"samples": [{"at", "action"}], "now": time,
"halfLife": days, "queries": [{"now": time, "history": [samples], "k": n}]} and writes
{"model": {"w", "eval", "samples", "total"}, "queries": [{"keys", "p", "predictions"}]}
where "p" are the softmax probabilities before rounding and "predictions" the rounded
predictions.
"""
import json
import math
import re
import sys
from datetime import datetime, timezone, timedelta

NS = 1_000_000_000
FOLLOW_NS = 900 * NS
SLOTS = 48


class T:
    """An instant in nanoseconds with the offset it is shown in."""

    def __init__(self, text):
        m = re.match(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$", text)
        if not m:
            raise ValueError("bad time " + text)
        y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
        frac = m.group(7) or ""
        nsec = int((frac[1:] + "000000000")[:9]) if frac else 0
        z = m.group(8)
        off = 0 if z == "Z" else (1 if z[0] == "+" else -1) * (int(z[1:3]) * 3600 + int(z[4:6]) * 60)
        base = datetime(y, mo, d, h, mi, s, tzinfo=timezone.utc) - timedelta(seconds=off)
        self.ns = int(base.timestamp()) * NS + nsec
        self.off = off
        self.local = datetime(y, mo, d, h, mi, s)

    def day_kind(self):
        return 1 if self.local.weekday() >= 5 else 0

    def slot(self):
        return (self.local.hour * 60 + self.local.minute) // 30


def hours(ns):
    # Whole hours truncated toward zero plus the rest as a fraction.
    h = int(ns / (3600 * NS)) if ns >= 0 else -((-ns) // (3600 * NS))
    rest = ns - h * 3600 * NS
    return float(h) + float(rest) / (60 * 60 * 1e9)


def round3(x):
    v = x * 1000
    a = abs(v)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return math.copysign(r, v) / 1000


def count(samples, now, half):
    m = {"samples": len(samples), "slot": {}, "follow": {}, "total": {}, "w": [1.0, 1.0, 0.3],
         "eval": {"n": 0, "top1": 0.0, "top3": 0.0}}
    for i, (t, a) in enumerate(samples):
        age = hours(now.ns - t.ns) / 24
        if age < 0:
            age = 0.0
        w = 0.5 ** (age / half)
        tab = m["slot"].setdefault(a, [[0.0] * SLOTS, [0.0] * SLOTS])
        tab[t.day_kind()][t.slot()] += w
        m["total"][a] = m["total"].get(a, 0.0) + w
        if i > 0:
            pt, pa = samples[i - 1]
            if t.ns - pt.ns <= FOLLOW_NS and pa != a:
                f = m["follow"].setdefault(pa, {})
                f[a] = f.get(a, 0.0) + w
    return m


def smooth(tab, c, s):
    return tab[c][s] + 0.5 * (tab[c][(s + 47) % SLOTS] + tab[c][(s + 1) % SLOTS]) + 0.25 * tab[1 - c][s]


def scores(m, t, prev):
    keys = sorted(m["slot"].keys(), key=lambda k: k.encode())
    summed = [[0.0] * SLOTS, [0.0] * SLOTS]
    for k in keys:
        for r in range(2):
            for c in range(SLOTS):
                summed[r][c] += m["slot"][k][r][c]
    total = 0.0
    for k in sorted(m["total"].keys(), key=lambda k: k.encode()):
        total += m["total"][k]
    K = len(keys)
    c, s = t.day_kind(), t.slot()
    rows, sc = [], []
    for a in keys:
        tf = math.log((smooth(m["slot"][a], c, s) + 0.1) / (smooth(summed, c, s) + 0.1 * K))
        ff = 0.0
        fm = m["follow"].get(prev) if prev else None
        if fm:
            fsum = 0.0
            for b in sorted(fm.keys(), key=lambda k: k.encode()):
                fsum += fm[b]
            ff = math.log((fm.get(a, 0.0) + 0.1) / (fsum + 0.1 * K))
        pf = math.log((m["total"].get(a, 0.0) + 0.1) / (total + 0.1 * K))
        rows.append((tf, ff, pf))
        w = m["w"]
        sc.append(w[0] * tf + w[1] * ff + w[2] * pf)
    return keys, sc, rows


def softmax(xs):
    mx = -math.inf
    for x in xs:
        mx = max(mx, x)
    ex = [math.exp(x - mx) for x in xs]
    s = sum_in_order(ex)
    return [e / s for e in ex]


def sum_in_order(xs):
    s = 0.0
    for x in xs:
        s += x
    return s


def prev_of(hist, t):
    for ht, ha in reversed(hist):
        if ht.ns < t.ns:
            return "" if t.ns - ht.ns > FOLLOW_NS else ha
    return ""


def predict(m, now, hist, k):
    if not m["total"] or k <= 0:
        return [], [], []
    prev = prev_of(hist, now)
    keys, sc, rows = scores(m, now, prev)
    p = softmax(sc)
    order = sorted(range(len(keys)), key=lambda i: -p[i])  # stable
    out = []
    for i in order:
        if len(out) >= k:
            break
        a = keys[i]
        if a == prev:
            continue
        tf, ff, pf = rows[i]
        seen = m["follow"].get(prev, {}).get(a, 0.0) if prev else 0.0
        if prev and seen > 0 and ff - pf > math.log(2) and ff - pf >= tf - pf:
            reason = "after"
        elif tf - pf > math.log(1.5):
            reason = "time"
        else:
            reason = "often"
        out.append({"action": a, "p": round3(p[i]), "reason": reason})
    return out, keys, p


def fit(m, fitting, hist):
    hist = list(hist)
    exs = []
    for t, a in fitting:
        prev = prev_of(hist, t)
        keys, _, rows = scores(m, t, prev)
        if a in keys:
            exs.append((rows, keys.index(a)))
        hist.append((t, a))
    if not exs:
        return
    w = m["w"]
    for _ in range(60):
        g = [0.0, 0.0, 0.0]
        for rows, truth in exs:
            sc = [w[0] * r[0] + w[1] * r[1] + w[2] * r[2] for r in rows]
            p = softmax(sc)
            for k, r in enumerate(rows):
                d = p[k] - 1 if k == truth else p[k]
                for l in range(3):
                    g[l] += r[l] * d
        for l in range(3):
            w[l] = min(5.0, max(0.0, w[l] - 0.05 * g[l] / len(exs)))


def evaluate(m, test, hist):
    hist = list(hist)
    n, t1, t3 = len(test), 0, 0
    for t, a in test:
        preds, _, _ = predict(m, t, hist, 3)
        acts = [p["action"] for p in preds]
        if a in acts:
            t3 += 1
            if acts[0] == a:
                t1 += 1
        hist.append((t, a))
    if n == 0:
        return {"n": 0, "top1": 0.0, "top3": 0.0}
    return {"n": n, "top1": round3(t1 / n), "top3": round3(t3 / n)}


def train(samples, now, half):
    s = sorted(samples, key=lambda x: x[0].ns)
    if not half > 0:
        half = 21.0
    m = count(s, now, half)
    n = len(s)
    if n >= 40:
        h, q = n // 2, 3 * n // 4
        fm = count(s[:h], s[h][0], half)
        fit(fm, s[h:q], s[:h])
        em = count(s[:q], s[q][0], half)
        em["w"] = fm["w"]
        m["eval"] = evaluate(em, s[q:], s[:q])
        m["w"] = fm["w"]
    return m


def main():
    req = json.load(sys.stdin)
    samples = [(T(x["at"]), x["action"]) for x in req["samples"]]
    m = train(samples, T(req["now"]), float(req.get("halfLife", 0)))
    out = {"model": {k: m[k] for k in ("w", "eval", "samples", "total")}, "queries": []}
    for q in req.get("queries", []):
        hist = [(T(x["at"]), x["action"]) for x in q.get("history", [])]
        preds, keys, p = predict(m, T(q["now"]), hist, q["k"])
        out["queries"].append({"keys": keys, "p": p, "predictions": preds})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
