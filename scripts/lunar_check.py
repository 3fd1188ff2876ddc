#!/usr/bin/python3
# Compares the lunar table, as lunar_dump prints it, with Debian's python3-lunardate
# (lunar years 1900 to 2099); prints every difference and fails on any.
# Run: /usr/bin/python3 scripts/lunar_check.py build/src/lunar/lunar_dump
import datetime
import subprocess
import sys

from lunardate import LunarDate

out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
diffs = solar = months = 0
for line in out.splitlines():
    f = line.split()
    if f[0] == "S":
        solar += 1
        d = LunarDate.fromSolarDate(*map(int, f[1].split("-")))
        want = [d.year, d.month, d.day, int(d.isLeapMonth)]
        got = list(map(int, f[2:6]))
    else:
        y, m, leap = map(int, f[1:4])
        if y > 2099:
            continue
        months += 1
        want = LunarDate(y, m, 1, bool(leap)).toSolarDate()
        got = datetime.date(*map(int, f[4].split("-")))
    if got != want:
        diffs += 1
        print("differs:", line, "package:", want)
print(f"{solar} days, {months} month starts, {diffs} differences")
sys.exit(1 if diffs or solar < 73000 or months < 2400 else 0)
