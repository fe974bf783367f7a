#!/usr/bin/env python3
"""For each slow page answer in a folder_check.py result, what the page's
main thread and the application's main thread (which carries the DevTools
connection) were doing meanwhile, from the trace of the same run.

usage: slow_answers.py RESULT.json TRACE.json [PHASE]
"""

import json
import sys

TOP = ("ThreadControllerImpl::RunTask", "RunTask")


def main():
    result = json.load(open(sys.argv[1]))[sys.argv[3] if len(sys.argv) > 3 else "first"]
    events = json.load(open(sys.argv[2]))["traceEvents"]
    names = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]
    wanted = {k: v for k, v in names.items() if v in ("CrRendererMain", "CrBrowserMain")}
    by_thread = {k: [] for k in wanted}
    for e in events:
        key = (e.get("pid"), e.get("tid"))
        if key in by_thread and e.get("ph") == "X":
            by_thread[key].append(e)
    start_us = result["start_monotonic"] * 1e6
    for at, ms in result["slow_answers"]:
        lo, hi = start_us + at * 1e6, start_us + at * 1e6 + ms * 1000
        print(f"answer at {at:.2f} s took {ms} ms")
        for key, evs in by_thread.items():
            inside = [e for e in evs if e["ts"] < hi and e["ts"] + e.get("dur", 0) > lo
                      and e.get("dur", 0) >= 8000]
            inside.sort(key=lambda e: e["ts"])
            for e in inside[:12]:
                print(f"   {wanted[key]:14} {(e['ts'] - start_us) / 1e6:8.2f} {e['name'][:48]:48} "
                      f"{e['dur'] / 1000:7.1f} ms, cpu {e.get('tdur', 0) / 1000:6.1f}")


if __name__ == "__main__":
    main()
