#!/usr/bin/env python3
"""Watches a file grow to SIZE bytes and prints the lowest and highest rate (bytes/s) of
every 10 s window that starts at least a second after the first byte arrived.

    bench/rate_windows.py FILE SIZE [TIMEOUT_S]
"""
import os
import sys
import time

path, size = sys.argv[1], int(sys.argv[2])
timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 600
samples = []
start = time.monotonic()
while time.monotonic() - start < timeout:
    try:
        now, got = time.monotonic(), os.stat(path).st_size
    except FileNotFoundError:
        now, got = time.monotonic(), 0
    if got or samples:
        samples.append((now, got))
    if got >= size:
        break
    time.sleep(0.05)

rates = []
if samples:
    first = samples[0][0]
    j = 0
    for t0, s0 in samples:
        if t0 < first + 1:
            continue
        while j < len(samples) and samples[j][0] < t0 + 10:
            j += 1
        if j == len(samples):
            break
        t1, s1 = samples[j]
        rates.append((s1 - s0) / (t1 - t0))
if rates:
    print("%.0f %.0f" % (min(rates), max(rates)))
else:
    print("- -")
