#!/usr/bin/env python3
"""Launches the built application many times, the way a browser-level harness
does, and reports every launch that died by a signal, with the backtrace from
its core dump.

Each launch gets a fresh HOME and XDG folders, an X server of its own
(1280x800x24), a private session bus with nothing on it (no portal, no
gsettings service), the sandbox off, no GL integration and the DevTools port
on. A client attaches to that port as soon as it answers and keeps evaluating
scripts in the page until the launch has run for --seconds; then the
application is stopped. Four busy loops load the machine for the whole run
(--busy), since start-up races show under load.

Too long for the test suite (about 1,000 launches to show a fault that hits
one launch in a hundred); run it by hand after a change to start-up:

    tests/e2e/launch_stress.py build/src/quenlith --launches 1000 --jobs 4

Needs Xvfb, dbus-run-session and gdb. Exits 1 when a launch died by a signal.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

# Runs inside the private bus session: the application with core dumps on,
# its pid and its wait status written beside it ($? is 128+N for signal N),
# the status renamed into place so that it is never read half written.
WRAPPER = """#!/bin/sh
ulimit -c unlimited
"$QN_STRESS_APP" &
echo $! > "$QN_STRESS_DIR/pid"
wait $!
echo $? > "$QN_STRESS_DIR/status.part"
mv "$QN_STRESS_DIR/status.part" "$QN_STRESS_DIR/status"
"""

BUSY = "while True: pass"


def start_x_server():
    """An Xvfb on a display it picks itself; (process, ":N") or None."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as r:
        while not number.endswith(b"\n"):
            chunk = r.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        proc.wait()
        return None
    return proc, ":" + number.decode().strip()


def stop_group(proc, grace=5.0):
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def drive_page(port, until, app):
    """Attaches to the DevTools port as soon as it answers and evaluates
    scripts in the page until `until`. Returns how many evaluations answered."""
    answered = 0
    ws = None
    while time.monotonic() < until and app.poll() is None:
        try:
            if ws is None:
                pages = cdp.targets(port)
                if not pages:
                    time.sleep(0.01)
                    continue
                ws = cdp.WebSocket(pages[0]["webSocketDebuggerUrl"])
            ws.evaluate("[document.readyState, document.title, "
                        "document.querySelectorAll('*').length, document.body && document.body.className]")
            answered += 1
            time.sleep(0.02)
        except (OSError, ValueError, AssertionError, KeyError, IndexError):
            if ws is not None:
                ws.close()
                ws = None
            time.sleep(0.01)
    if ws is not None:
        ws.close()
    return answered


def backtrace(binary, core):
    out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "info threads", "-ex", "bt",
                          "-ex", "thread apply all bt 12", binary, core],
                         capture_output=True, text=True, timeout=300)
    return out.stdout + out.stderr


def one_launch(binary, index, seconds, keep_dir):
    """Runs one launch; returns a dict describing it."""
    root = tempfile.mkdtemp(prefix=f"qn-stress-{index}-")
    dirs = {k: os.path.join(root, k) for k in ("home", "data", "cache", "config", "runtime", "work",
                                                "state")}
    for d in dirs.values():
        os.makedirs(d)
    os.chmod(dirs["runtime"], 0o700)
    wrapper = os.path.join(root, "launch.sh")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    os.chmod(wrapper, 0o755)

    result = {"launch": index, "signal": None, "status": None, "evaluations": 0}
    x = start_x_server()
    if x is None:
        result["error"] = "no X server"
        shutil.rmtree(root, ignore_errors=True)
        return result
    xserver, display = x
    port = cdp.free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT"))}
    env.update(HOME=dirs["home"], XDG_DATA_HOME=dirs["data"], XDG_CACHE_HOME=dirs["cache"],
               XDG_CONFIG_HOME=dirs["config"], XDG_RUNTIME_DIR=dirs["runtime"], DISPLAY=display,
               QTWEBENGINE_DISABLE_SANDBOX="1", QT_XCB_GL_INTEGRATION="none",
               QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}",
               QN_STRESS_APP=os.path.abspath(binary), QN_STRESS_DIR=dirs["state"])
    started = time.monotonic()
    with open(os.path.join(root, "output.txt"), "w") as log:
        app = subprocess.Popen(["dbus-run-session", "--", wrapper], env=env, cwd=dirs["work"],
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        result["evaluations"] = drive_page(port, started + seconds, app)
        # Stop the application itself, so that its own status is what the
        # wrapper records; then the rest of its session.
        status_file = os.path.join(dirs["state"], "status")
        try:
            with open(os.path.join(dirs["state"], "pid")) as f:
                pid = int(f.read().strip())
            if not os.path.exists(status_file):
                os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass
        deadline = time.monotonic() + 10
        while not os.path.exists(status_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            with open(status_file) as f:
                result["status"] = int(f.read().strip())
        except (OSError, ValueError):
            pass
        result["seconds"] = round(time.monotonic() - started, 2)
    finally:
        stop_group(app)
        xserver.terminate()
        try:
            xserver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            xserver.kill()
            xserver.wait()

    status = result["status"]
    core = os.path.join(dirs["work"], "core")
    # 143 is our own SIGTERM; anything else above 128 is a death by a signal.
    # A core dump without a status counts too.
    if (status is not None and status > 128 and status != 128 + signal.SIGTERM) or (
            status is None and os.path.exists(core)):
        if status is None:
            result["signal"] = "unknown (core dump)"
        else:
            number = status - 128
            valid = number in {s.value for s in signal.Signals}
            result["signal"] = signal.Signals(number).name if valid else f"signal {number}"
        with open(os.path.join(root, "output.txt"), errors="replace") as f:
            result["output"] = f.read()[-2000:]
        if os.path.exists(core):
            result["backtrace"] = backtrace(binary, core)
            if keep_dir:
                kept = os.path.join(keep_dir, f"core-{index}")
                shutil.move(core, kept)
                result["core"] = kept
        else:
            result["backtrace"] = "(no core dump)"
    shutil.rmtree(root, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--launches", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=4, help="launches at once")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long each launch runs")
    parser.add_argument("--busy", type=int, default=4, help="busy loops loading the machine")
    parser.add_argument("--keep-cores", metavar="DIR", help="keep the core dumps here")
    parser.add_argument("--log", metavar="FILE", help="one JSON line per launch")
    args = parser.parse_args()
    for tool in ("Xvfb", "dbus-run-session", "gdb"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    if args.keep_cores:
        os.makedirs(args.keep_cores, exist_ok=True)

    busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(args.busy)]
    lock = threading.Lock()
    next_index = [0]
    results = []
    log = open(args.log, "a") if args.log else None
    began = time.monotonic()

    stopping = threading.Event()
    # Ctrl-C or SIGTERM: no new launch; those under way finish and count.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())

    def worker():
        while True:
            with lock:
                if next_index[0] >= args.launches or stopping.is_set():
                    return
                index = next_index[0]
                next_index[0] += 1
            r = one_launch(args.binary, index, args.seconds, args.keep_cores)
            with lock:
                results.append(r)
                if log:
                    log.write(json.dumps(r) + "\n")
                    log.flush()
                done = len(results)
                crashed = sum(1 for x in results if x["signal"])
                if r["signal"]:
                    print(f"launch {index}: died by {r['signal']} (status {r['status']})\n"
                          f"{r.get('output', '')}\n{r['backtrace']}", flush=True)
                if done % 50 == 0 or done == args.launches:
                    print(f"{done}/{args.launches} launches, {crashed} died by a signal, "
                          f"{time.monotonic() - began:.0f} s", flush=True)

    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(timeout=0.5)
    finally:
        for b in busy:
            b.kill()
            b.wait()
        if log:
            log.close()

    crashed = [r for r in results if r["signal"]]
    unknown = [r for r in results if r["status"] is None]
    blind = [r for r in results if r["evaluations"] == 0 and not r["signal"]]
    print(f"{len(results)} launches: {len(crashed)} died by a signal, {len(unknown)} without a "
          f"status, {len(blind)} where no script answered in the page")
    for r in crashed:
        print(f"  launch {r['launch']}: {r['signal']}")
    sys.exit(1 if crashed else 0)


if __name__ == "__main__":
    main()
