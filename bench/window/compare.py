#!/usr/bin/env python3
"""Prints the results of folder_check.py side by side, one column per file.

usage: compare.py RESULT.json...
"""

import json
import os
import sys

ROWS = [
    ("first rows shown after the click, s", "first", lambda p: p.get("first_rows_s")),
    ("check done, s", "first", lambda p: p.get("done_s")),
    ("longest page answer, ms", "first", lambda p: p["answers"].get("max")),
    ("answers over 100 ms (s in them)", "first",
     lambda p: f'{p["answers"].get("over100")} ({p["answers"].get("over100_s")})'),
    ("median answer, ms", "first", lambda p: p["answers"].get("median")),
    ("99th percentile answer, ms", "first", lambda p: p["answers"].get("p99")),
    ("wheel scroll, longest ms (median)", "first",
     lambda p: f'{p["scroll"].get("max")} ({p["scroll"].get("median")})' if "scroll" in p else "-"),
    ("click shown selected, longest ms (median)", "first",
     lambda p: f'{p["click"].get("max")} ({p["click"].get("median")})' if "click" in p else "-"),
    ("key waited, longest ms (median)", "first",
     lambda p: f'{p["key_waited"].get("max")} ({p["key_waited"].get("median")})'
     if "key_waited" in p else "-"),
    ("key to frame, longest ms (median)", "first",
     lambda p: f'{p["key_to_frame"].get("max")} ({p["key_to_frame"].get("median")})'
     if "key_to_frame" in p else "-"),
    ("web process CPU, s", "first", lambda p: p.get("web_cpu_s")),
    ("application CPU, s", "first", lambda p: p.get("app_cpu_s")),
    ("re-check: done, s", "recheck", lambda p: p.get("done_s")),
    ("re-check: longest page answer, ms", "recheck", lambda p: p["answers"].get("max")),
    ("re-check: answers over 100 ms (s in them)", "recheck",
     lambda p: f'{p["answers"].get("over100")} ({p["answers"].get("over100_s")})'),
    ("re-check: wheel scroll, longest ms", "recheck",
     lambda p: p["scroll"].get("max") if "scroll" in p else "-"),
    ("re-check: click, longest ms", "recheck",
     lambda p: p["click"].get("max") if "click" in p else "-"),
    ("Welcome's longest answer in 5 s, ms", None, lambda r: r["welcome"].get("max")),
]


def main():
    results = [json.load(open(p)) for p in sys.argv[1:]]
    heads = [f'{r["label"]} {r["n"]}' for r in results]
    print("| | " + " | ".join(heads) + " |")
    print("|---|" + "---|" * len(heads))
    for name, key, get in ROWS:
        cells = []
        for r in results:
            try:
                cells.append(str(get(r[key] if key else r)))
            except (KeyError, TypeError):
                cells.append("-")
        if any(c != "-" for c in cells):
            print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
