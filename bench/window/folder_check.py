#!/usr/bin/env python3
"""How the real folder window answers while it checks a folder of N small
repositories, measured from outside as a person meets it.

A folder of N repositories (each with a GitHub origin, an upstream and a
tag, so every probe runs every command) is opened from Welcome with a real
click. A fake gh answers from shell built-ins. Over the DevTools port:
- the page's answer: Runtime.evaluate("1") every 20 ms on a connection of
  its own, from the click until the check is done (and again through a
  "Re-check all" with --recheck);
- every 2 s a wheel scroll of the list (time until the page acknowledges
  it) or a click on a row in view (time until the row shows selected);
- Welcome's own answer for 5 s after the click;
- with --typing, keys typed with xdotool into the base-branch dialog; the
  page records how long each key waited before it was handled and until the
  next frame;
- processor time of the application and of the web engine's processes.

Results go to OUT_DIR/result-LABEL-N.json and a summary to standard output.
Run it on a quiet machine, one run at a time; compare builds by running each
in turn (bench/window/compare.py prints them side by side).

usage: folder_check.py BINARY N OUT_DIR [--label L] [--recheck] [--typing]
                       [--cap SECONDS] [--folders DIR]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
from cdp import TITLE, Session, WebSocket, fail, page_titled  # noqa: E402

FAKE_GH = """#!/bin/sh
view='{"number":12,"title":"Add feature","url":"https://github.com/acme/widget/pull/12","state":"OPEN","statusCheckRollup":[{"status":"COMPLETED","conclusion":"SUCCESS"}],"changedFiles":3,"additions":10,"deletions":2,"commits":[{},{}]}'
case "$2" in
  view) printf '%s\\n' "$view" ;;
  list) printf '%s\\n' "[$view,$view]" ;;
esac
"""


def git_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(HOME=home, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@e",
               GIT_COMMITTER_NAME="T", GIT_COMMITTER_EMAIL="t@e")
    return env


def run_git(cwd, env, *args):
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)


def pristine_folder(root, n):
    """A folder of n repositories, made once and kept under root."""
    folder = os.path.join(root, f"pristine-{n}")
    if os.path.exists(os.path.join(folder, ".done")):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    env = git_env(home)
    template = os.path.join(root, "template")
    if not os.path.exists(os.path.join(template, ".git")):
        shutil.rmtree(template, ignore_errors=True)
        os.makedirs(template)
        run_git(template, env, "init", "-q", "-b", "main")
        with open(os.path.join(template, "README"), "w") as f:
            f.write("widget\n")
        run_git(template, env, "add", "README")
        run_git(template, env, "commit", "-qm", "first")
        run_git(template, env, "tag", "v1")
        with open(os.path.join(template, "README"), "a") as f:
            f.write("more\n")
        run_git(template, env, "commit", "-qam", "second")
        run_git(template, env, "remote", "add", "origin", "https://github.com/acme/widget.git")
        run_git(template, env, "update-ref", "refs/remotes/origin/main", "HEAD")
        run_git(template, env, "symbolic-ref", "refs/remotes/origin/HEAD",
                "refs/remotes/origin/main")
        run_git(template, env, "config", "branch.main.remote", "origin")
        run_git(template, env, "config", "branch.main.merge", "refs/heads/main")
    for i in range(n):
        shutil.copytree(template, os.path.join(folder, f"repo-{i:05d}"), symlinks=True)
    open(os.path.join(folder, ".done"), "w").close()
    return folder


def cpu_seconds(pgid):
    """Processor seconds of the application and of its web engine processes
    (everything in the application's process group)."""
    app = web = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[2]) != pgid:
            continue
        seconds = (int(fields[11]) + int(fields[12])) / tick
        if comm.startswith("QtWebEngine"):
            web += seconds
        elif comm.startswith("quenlith"):
            app += seconds
    return app, web


class Tracer(threading.Thread):
    """Records the page's own trace for `seconds` into `path` (Chromium's
    JSON trace format), to see what a long answer was spent on."""

    CATEGORIES = ("devtools.timeline,disabled-by-default-devtools.timeline,blink,v8,"
                  "toplevel,disabled-by-default-devtools.timeline.frame,cc,gpu,ipc,mojom,fonts,base")

    def __init__(self, url, seconds, path):
        super().__init__(daemon=True)
        self.ws = WebSocket(url)
        self.seconds = seconds
        self.path = path

    def run(self):
        ws = self.ws
        ws.next_id += 1
        ws.send_text(json.dumps({"id": ws.next_id, "method": "Tracing.start", "params": {
            "categories": self.CATEGORIES, "transferMode": "ReportEvents"}}))
        time.sleep(self.seconds)
        ws.next_id += 1
        ws.send_text(json.dumps({"id": ws.next_id, "method": "Tracing.end", "params": {}}))
        events = []
        while True:
            message = json.loads(ws.recv_text())
            if message.get("method") == "Tracing.dataCollected":
                events.extend(message["params"]["value"])
            elif message.get("method") == "Tracing.tracingComplete":
                break
        with open(self.path, "w") as f:
            json.dump({"traceEvents": events}, f)


class Poller(threading.Thread):
    """Asks the page for "1" every 20 ms and keeps (when, how long)."""

    def __init__(self, url, start):
        super().__init__(daemon=True)
        self.ws = WebSocket(url)
        self.start_time = start
        self.samples = []
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            t0 = time.monotonic()
            try:
                self.ws.evaluate("1")
            except Exception:  # the window went away
                return
            t1 = time.monotonic()
            self.samples.append((t0 - self.start_time, (t1 - t0) * 1000))
            rest = 0.02 - (time.monotonic() - t0)
            if rest > 0:
                time.sleep(rest)

    def stop(self):
        self.stop_flag.set()
        self.join(timeout=30)


def stats(values):
    if not values:
        return {"count": 0}
    values = sorted(values)
    return {"count": len(values), "max": round(values[-1], 1),
            "median": round(statistics.median(values), 1),
            "p99": round(values[min(len(values) - 1, int(len(values) * 0.99))], 1),
            "over100": sum(1 for v in values if v > 100),
            "over100_s": round(sum(v for v in values if v > 100) / 1000, 2)}


# A row in view, found by hit testing a point of the list: asking every row
# for its box would make the page lay out every block it skips.
ROW_IN_VIEW = """(function(pick){
  var list = document.querySelector('.sidebar-list'); if (!list) return null;
  var box = list.getBoundingClientRect();
  for (var tries = 0; tries < 8; tries++) {
    var y = box.top + 12 + ((pick + tries) * 37) % Math.max(1, box.height - 24);
    var at = document.elementFromPoint(box.left + box.width / 3, y);
    var r = at && at.closest('.sidebar-row');
    if (!r || r.classList.contains('sidebar-row-on')) continue;
    var b = r.getBoundingClientRect();
    if (b.top < box.top || b.bottom > box.bottom) continue;
    return [b.x + b.width / 3, b.y + b.height / 2, r.getAttribute('title')];
  }
  return null;
})(PICK)"""

LIST_BOX = """(function(){var l=document.querySelector('.sidebar-list'); if(!l) return null;
  var b=l.getBoundingClientRect(); return [b.x+b.width/2, b.y+b.height/2, l.scrollTop,
  l.scrollHeight-l.clientHeight];})()"""


class Actor(threading.Thread):
    """Every 2 s, a wheel scroll of the list or a click on a row in view."""

    def __init__(self, url, start):
        super().__init__(daemon=True)
        self.ws = WebSocket(url)
        self.start_time = start
        self.scrolls = []
        self.clicks = []
        self.stop_flag = threading.Event()

    def run(self):
        k = 0
        direction = 1
        while not self.stop_flag.wait(2.0):
            try:
                if k % 2 == 0:
                    box = self.ws.evaluate(LIST_BOX)
                    if not box:
                        continue
                    if box[2] >= box[3] - 400:
                        direction = -1
                    elif box[2] <= 400:
                        direction = 1
                    t0 = time.monotonic()
                    self.ws.call("Input.dispatchMouseEvent", type="mouseWheel", x=box[0],
                                 y=box[1], deltaX=0, deltaY=300 * direction)
                    self.scrolls.append((t0 - self.start_time, (time.monotonic() - t0) * 1000))
                else:
                    row = self.ws.evaluate(ROW_IN_VIEW.replace("PICK", str(k)))
                    if not row:
                        continue
                    t0 = time.monotonic()
                    self.ws.click_at(row[0], row[1])
                    shown = ("(function(){var r=document.querySelector('.sidebar-row-on');"
                             f"return !!r && r.getAttribute('title') === {json.dumps(row[2])};}})()")
                    deadline = t0 + 20
                    while time.monotonic() < deadline and not self.ws.evaluate(shown):
                        time.sleep(0.005)
                    if time.monotonic() >= deadline:  # the click met another row
                        print(f"click {k} at {t0 - self.start_time:.1f} s: not shown", file=sys.stderr)
                    else:
                        self.clicks.append((t0 - self.start_time, (time.monotonic() - t0) * 1000))
            except Exception as e:  # the window went away, or a row moved
                print(f"action {k}: {e}", file=sys.stderr)
            k += 1

    def stop(self):
        self.stop_flag.set()
        self.join(timeout=30)


TYPING_PROBE = """(function(){
  window.__keys = [];
  document.addEventListener('keydown', function(e){
    var handled = performance.now(), waited = handled - e.timeStamp;
    requestAnimationFrame(function(){ window.__keys.push([waited, performance.now() - e.timeStamp]); });
  }, true);
  return true;})()"""


def check_done(ws, n):
    return ws.evaluate("!document.querySelector('.sidebar-switch.spinning') && "
                       f"document.querySelectorAll('.sidebar-row').length === {n} && "
                       "!document.querySelector('.sidebar-clean')")


def phase(s, url, n, start, cap, typing=False, trace=None):
    """Measures from `start` until the check is done; returns the figures."""
    tracer = Tracer(url, trace[0], trace[1]) if trace else None
    if tracer:
        tracer.start()
    poller = Poller(url, start)
    poller.start()
    actor = None if typing else Actor(url, start)
    if actor:
        actor.start()
    ws = WebSocket(url)
    first_rows = None
    deadline = start + cap
    typer = None
    while time.monotonic() < deadline:
        if first_rows is None and ws.evaluate("!!document.querySelector('.sidebar-row')"):
            first_rows = time.monotonic() - start
        if first_rows is not None and check_done(ws, n):
            break
        if typing and typer is None and first_rows is not None:
            typer = start_typing(s, ws)
        time.sleep(0.1)
    done = time.monotonic() - start
    if tracer:
        tracer.join(timeout=600)
    poller.stop()
    if actor:
        actor.stop()
    result = {"start_monotonic": start,
              "first_rows_s": round(first_rows, 3) if first_rows else None,
              "done_s": round(done, 2), "timed_out": time.monotonic() >= deadline,
              "answers": stats([d for _, d in poller.samples]),
              "longest_answer_at_s": round(max(poller.samples, key=lambda x: x[1])[0], 2)
              if poller.samples else None,
              "slow_answers": [[round(t, 2), round(d)] for t, d in poller.samples if d > 100]}
    if actor:
        result["scroll"] = stats([d for _, d in actor.scrolls])
        result["click"] = stats([d for _, d in actor.clicks])
        result["slow_clicks"] = [[round(t, 2), round(d)] for t, d in actor.clicks if d > 100]
    if typer:
        typer.stop()
        keys = ws.evaluate("window.__keys") or []
        result["key_waited"] = stats([k[0] for k in keys])
        result["key_to_frame"] = stats([k[1] for k in keys])
    ws.close()
    return result


class Typer(threading.Thread):
    def __init__(self, s):
        super().__init__(daemon=True)
        self.s = s
        self.stop_flag = threading.Event()

    def run(self):
        k = 0
        while not self.stop_flag.wait(0.15):
            try:
                self.s.xdotool("type", "--delay", "40", "abcde"[k % 5])
                if k % 20 == 19:
                    self.s.xdotool("key", "ctrl+a", "BackSpace")
            except AssertionError:
                return
            k += 1

    def stop(self):
        self.stop_flag.set()
        self.join(timeout=30)


def start_typing(s, ws):
    """Opens the base-branch dialog of the first row and types into it."""
    ws.click(".sidebar-row", across=1 / 3)
    s.wait_for("a repository shown", lambda: ws.evaluate("!!document.querySelector('.sidebar-row-on')"))
    ws.click_text("button", "Base: auto", timeout=30)
    s.wait_for("the base input", lambda: ws.evaluate(
        "!!document.querySelector('.modal input:not([type])')"))
    s.focus_window(s.folder_title)
    ws.click(".modal input:not([type])")
    s.wait_for("the focus in the base input", lambda: ws.evaluate(
        "document.activeElement === document.querySelector('.modal input:not([type])')"))
    ws.evaluate(TYPING_PROBE)
    typer = Typer(s)
    typer.start()
    return typer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("n", type=int)
    parser.add_argument("out_dir")
    parser.add_argument("--label", default="run")
    parser.add_argument("--recheck", action="store_true")
    parser.add_argument("--typing", action="store_true")
    parser.add_argument("--cap", type=float, default=600)
    parser.add_argument("--folders", default="/tmp/qn-folder-check")
    parser.add_argument("--trace", type=float, default=0,
                        help="record the page's trace for this many seconds of the first check")
    args = parser.parse_args()
    binary, out_dir = os.path.abspath(args.binary), os.path.abspath(args.out_dir)
    os.makedirs(out_dir, exist_ok=True)
    pristine = pristine_folder(args.folders, args.n)
    name = f"check{args.n}"
    with Session("qn-folder-check-") as s:
        s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
        s.add_program("gh", FAKE_GH)
        s.isolate_git()
        folder = os.path.join(s.dirs["work"], name)
        subprocess.run(["cp", "-a", pristine, folder], check=True)
        os.remove(os.path.join(folder, ".done"))
        s.write_data("repos.json", {"recent": [folder]})
        s.start(binary, os.path.join(out_dir, f"app-{args.label}-{args.n}.log"))
        welcome = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: welcome.evaluate(
            "!!document.querySelector('.welcome .repo-row')"))
        time.sleep(2)  # let the start settle
        pgid = s.app.pid
        cpu0 = cpu_seconds(pgid)
        welcome_url = page_titled(s.port, TITLE)["webSocketDebuggerUrl"]
        welcome_poll = Poller(welcome_url, 0)
        welcome.click(".repo-row", across=1 / 3)
        start = time.monotonic()
        welcome_poll.start_time = start
        welcome_poll.start()
        second = s.folder_title = f"{TITLE} — {name}"
        page = s.wait_for("the folder window", lambda: page_titled(s.port, second), timeout=60,
                          interval=0.02)
        threading.Timer(5.0, welcome_poll.stop_flag.set).start()
        result = {"label": args.label, "n": args.n}
        trace = (args.trace, os.path.join(out_dir, f"trace-{args.label}-{args.n}.json")) \
            if args.trace else None
        result["first"] = phase(s, page["webSocketDebuggerUrl"], args.n, start, args.cap,
                                typing=args.typing, trace=trace)
        welcome_poll.join(timeout=30)
        result["welcome"] = stats([d for t, d in welcome_poll.samples if t <= 5.0])
        result["welcome"]["slow_answers"] = [[round(t, 2), round(d)] for t, d in
                                             welcome_poll.samples if t <= 5.0 and d > 50]
        cpu1 = cpu_seconds(pgid)
        result["first"]["app_cpu_s"] = round(cpu1[0] - cpu0[0], 2)
        result["first"]["web_cpu_s"] = round(cpu1[1] - cpu0[1], 2)
        if args.recheck:
            ws = WebSocket(page["webSocketDebuggerUrl"])
            time.sleep(2)
            ws.click(".sidebar-switch[title='Re-check every repository']")
            start = time.monotonic()
            ws.close()
            result["recheck"] = phase(s, page["webSocketDebuggerUrl"], args.n, start, args.cap)
            cpu2 = cpu_seconds(pgid)
            result["recheck"]["app_cpu_s"] = round(cpu2[0] - cpu1[0], 2)
            result["recheck"]["web_cpu_s"] = round(cpu2[1] - cpu1[1], 2)
    path = os.path.join(out_dir, f"result-{args.label}-{args.n}.json")
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
