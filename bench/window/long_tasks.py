#!/usr/bin/env python3
"""Lists the page's long tasks in a trace from folder_check.py --trace: each
task on the page's main thread over a threshold, its processor time, and the
work inside it that took longest.

usage: long_tasks.py TRACE.json [THRESHOLD_MS]
"""

import json
import sys
from collections import defaultdict


def main():
    events = json.load(open(sys.argv[1]))["traceEvents"]
    threshold = float(sys.argv[2]) if len(sys.argv) > 2 else 50
    names = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]
    main_threads = {k for k, v in names.items() if v == "CrRendererMain"}
    spans = defaultdict(list)
    for e in events:
        if e.get("ph") == "X" and (e["pid"], e["tid"]) in main_threads:
            spans[(e["pid"], e["tid"])].append(e)
    start = min(e["ts"] for e in events if e.get("ts"))
    for key, evs in spans.items():
        evs.sort(key=lambda e: (e["ts"], -e.get("dur", 0)))
        tasks = [e for e in evs if e["name"] in ("ThreadControllerImpl::RunTask", "RunTask")]
        print(f"thread {names[key]} {key}: {len(tasks)} tasks")
        for t in tasks:
            if t.get("dur", 0) < threshold * 1000:
                continue
            end = t["ts"] + t["dur"]
            inner = [e for e in evs if t["ts"] <= e["ts"] < end and e is not t
                     and e.get("dur", 0) >= 5000]
            inner.sort(key=lambda e: -e["dur"])
            print(f"  at {(t['ts'] - start) / 1e6:8.2f} s: {t['dur'] / 1000:7.1f} ms wall, "
                  f"{t.get('tdur', 0) / 1000:7.1f} ms cpu")
            for e in inner[:8]:
                print(f"      {e['name'][:50]:50} {e['dur'] / 1000:7.1f} ms wall "
                      f"{e.get('tdur', 0) / 1000:7.1f} ms cpu")


if __name__ == "__main__":
    main()
