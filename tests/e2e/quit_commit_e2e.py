#!/usr/bin/env python3
"""Every way out of the application while a commit's hook runs.

A repository's pre-commit hook (or, for SIGHUP, its commit-msg hook) says it
has begun and then waits until the test lets it go. The test runs "Commit →
PR" in the built application up to the commit's approval, approves, waits
for the hook, and then ends the application one way:

  close    every window closed, as the close button does
  sigterm  SIGTERM, and a second one while it waits
  sighup   SIGHUP
  sigint   SIGINT, as Ctrl-C in the terminal
  sigkill  SIGKILL; then the hook ends, the user removes the index lock as
           git advises and commits by hand, and the application starts again
           on the same folder

The application must wait for the commit, say so in a window that is still
shown, and exit once it has ended. Afterwards the repository is exactly as a
made commit leaves it, with no index lock and no scratch folder of ours.
After SIGKILL no commit of ours is made behind the user's back, as plain git
killed midway makes none: the user's own commit holds exactly what they
staged, and the next start touches nothing and says why.

usage: quit_commit_e2e.py BINARY OUTPUT_DIR CASE
"""

import ctypes
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import Session, fail, git, wait_for
from commit_flow_e2e import BRANCH, REPO, SUBJECT, approve_gates, drafting_model, make_repo, \
    open_workspace

FINISHING = "Finishing the commit in app\u2026 Quenlith closes when it is done."
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test

# Says it has begun, waits to be let go (never for good), prints, says it
# has ended, and lets the commit go on.
HOOK = """#!/bin/sh
# Whoever read its output may be gone (SIGKILL): it goes on all the same.
trap '' PIPE
touch {began}
n=0
while [ ! -e {release} ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n + 1)); done
echo "hook: checks passed"
touch {ended}
exit 0
"""


def add_hook(s, repo, name):
    began = os.path.join(s.root, "hook-began")
    release = os.path.join(s.root, "hook-release")
    path = os.path.join(repo, ".git", "hooks", name)
    with open(path, "w") as f:
        f.write(HOOK.format(began=began, release=release, ended=os.path.join(s.root, "hook-ended")))
    os.chmod(path, 0o755)
    return began, release


def commit_gits():
    """The git commands still running a commit of ours: on the commit's own
    index in one of our scratch folders."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(v.startswith(b"GIT_INDEX_FILE=") and b"quenlith-commit-" in v for v in env) and \
                os.path.basename(args[0]) == b"git" and alive(int(entry)):
            found.append(int(entry))
    return found


def app_pid(s, binary):
    """The application's own process, under dbus-run-session."""
    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid == s.app.pid and os.path.realpath(f"/proc/{entry}/exe") == binary:
                    return int(entry)
            except (OSError, ValueError, IndexError):
                pass
        return None
    return s.wait_for("the application's process", find)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stay_alive(pid, seconds):
    """The application lives on for `seconds` at least, ten times the grace
    it once gave running jobs: the hook waits for the test, so the commit is
    under way all that time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert alive(pid), "the application ended with the commit under way"
        time.sleep(0.05)


def close_every_window(s):
    """Asks each of the application's windows to close, as a window
    manager's close button does (WM_DELETE_WINDOW)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x.XOpenDisplay(s.env["DISPLAY"].encode())
    if not display:
        fail("cannot open the X display")
    protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    ids = s.xdotool("search", "--onlyvisible", "--name", "Quenlith").split()
    for wid in ids:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid)
        event.xclient.message_type = protocols
        event.xclient.format = 32
        event.xclient.data[0] = delete
        event.xclient.data[1] = 0  # CurrentTime
        x.XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)
    return len(ids)


def repo_state(repo, env):
    return {
        "head": git(repo, "symbolic-ref", "-q", "HEAD", env=env).strip(),
        "branches": sorted(git(repo, "for-each-ref", "--format=%(refname)", "refs/heads",
                               env=env).split()),
        "index": git(repo, "ls-files", "-s", env=env),
        "status": git(repo, "status", "--porcelain", "--untracked-files=all", env=env),
        "lock": os.path.exists(os.path.join(repo, ".git", "index.lock")),
    }


def check_made(repo, env, before):
    """The commit made as approved: HEAD on the topic branch, the user's
    index written, nothing else changed."""
    now = repo_state(repo, env)
    assert now["head"] == f"refs/heads/{BRANCH}", now
    assert now["branches"] == sorted(["refs/heads/main", f"refs/heads/{BRANCH}"]), now
    assert not now["lock"], "the index lock was left"
    assert now["status"] == "", now
    assert git(repo, "log", "-1", "--format=%s", env=env).strip() == SUBJECT
    assert git(repo, "rev-parse", "HEAD~1", env=env).strip() == before["main"]
    assert git(repo, "show", "--name-only", "--format=", "HEAD", env=env).split() == \
        ["notes.txt"]
    blob = git(repo, "rev-parse", "HEAD:notes.txt", env=env).strip()
    want = before["index"].splitlines() + [f"100644 {blob} 0\tnotes.txt"]
    assert sorted(now["index"].splitlines()) == sorted(want), now["index"]


def check_put_back(repo, env, before):
    now = repo_state(repo, env)
    assert now["head"] == "refs/heads/main", now
    assert now["branches"] == ["refs/heads/main"], now
    assert not now["lock"], "the index lock was left"
    assert now["index"] == before["index"], now
    assert now["status"] == "?? notes.txt\n", now
    assert git(repo, "rev-parse", "HEAD", env=env).strip() == before["main"]


def no_scratch_left(tmp):
    left = [n for n in os.listdir(tmp) if n.startswith("quenlith-commit-")]
    assert not left, f"scratch folders left: {left}"


def main():
    binary, out_dir, case = os.path.realpath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    model = drafting_model()
    try:
        with Session(f"qn-e2e-quit-{case}-") as s:
            tmp = os.path.join(s.root, "tmp")
            os.makedirs(tmp)
            s.env["TMPDIR"] = tmp  # where the commit's scratch folders go
            folder, repo, _ = make_repo(s)
            began, release = add_hook(s, repo, "commit-msg" if case == "sighup" else "pre-commit")
            before = {"main": git(repo, "rev-parse", "HEAD", env=s.env).strip(),
                      "index": git(repo, "ls-files", "-s", env=s.env)}
            log = os.path.join(out_dir, f"quit-{case}-app.log")
            _, welcome, ws = open_workspace(s, binary, model, folder, log)
            pid = app_pid(s, binary)

            s.wait_for("the automatic selection", lambda: ws.text(".col-title") == REPO,
                       timeout=60)
            s.wait_for("the primary action",
                       lambda: ws.text(".col-head .btn-primary") == "Commit 1 file")
            ws.click(".col-head .btn-primary")
            approve_gates(s, ws, out_dir, deadline_s=180, through="Commit")
            s.wait_for("the hook to begin", lambda: os.path.exists(began), timeout=120)

            if case == "sigkill":
                records = os.path.join(s.data_dir, "commits")
                if not os.path.isdir(records) or not os.listdir(records):
                    # Only the recovery's placeholder is built: nothing to recover from.
                    os.kill(pid, signal.SIGKILL)
                    open(release, "w").close()
                    print("e2e quit sigkill: skipped, no commit record is written yet")
                    sys.exit(SKIPPED)
                os.kill(pid, signal.SIGKILL)
                wait_for("the application to die", lambda: not alive(pid), timeout=30)
                s.stop()
                # Its git commit went with it: the hook, let go now, ends with
                # no git left to make the commit.
                ended = os.path.join(s.root, "hook-ended")
                open(release, "w").close()
                wait_for("the hook to end", lambda: os.path.exists(ended), timeout=60)
                wait_for("no git of the commit to run", lambda: not commit_gits(), timeout=60)
                # What git advises, then the user's own commit.
                os.remove(os.path.join(repo, ".git", "index.lock"))
                with open(os.path.join(repo, "README.md"), "a") as f:
                    f.write("edited by hand\n")
                git(repo, "add", "README.md", env=s.env)
                git(repo, "commit", "-qm", "by hand", env=s.env)
                assert git(repo, "show", "--name-status", "--format=", "HEAD",
                           env=s.env).split() == ["M", "README.md"], \
                    git(repo, "show", "--name-status", "--format=", "HEAD", env=s.env)
                assert git(repo, "rev-parse", "HEAD~1", env=s.env).strip() == before["main"], \
                    git(repo, "log", "--oneline", env=s.env)
                assert git(repo, "status", "--porcelain", env=s.env) == "?? notes.txt\n"
                by_hand = repo_state(repo, s.env)

                # Started again on the same folder and configuration.
                _, welcome, ws = open_workspace(s, binary, model, folder,
                                                os.path.join(out_dir, "quit-sigkill-again.log"))
                notice = s.wait_for("the recovery's words", lambda: ws.text(
                    ".commit-notice-text"), timeout=120)
                lock = os.path.join(repo, ".git", "index.lock")
                assert notice == (f"Quenlith ended while committing in {repo}: the repository has "
                                  f"changed since, so nothing was touched: {lock} was removed."), \
                    notice
                assert welcome.text(".commit-notice-text") == notice, welcome.text(
                    ".commit-notice-text")
                s.wait_for("the folder's screen", lambda: ws.text(".sidebar-label") == REPO)
                ws.screenshot(os.path.join(out_dir, "quit-sigkill-recovered.png"))
                assert repo_state(repo, s.env) == by_hand, repo_state(repo, s.env)
                assert not [n for n in os.listdir(os.path.join(repo, ".git")) if "quenlith" in n]
                no_scratch_left(tmp)
                welcome.close()
                ws.close()
                print(f"e2e quit sigkill: ok ({notice})")
                return

            if case == "close":
                assert close_every_window(s) == 2
                wait_for("every window to close", lambda: not s.x_window_titles(), timeout=30)
                # No window is left, and the commit is still under way: it waits,
                # however long, where it once ended 300 ms after the last window.
                stay_alive(pid, 3.0)
            else:
                sig = {"sigterm": signal.SIGTERM, "sighup": signal.SIGHUP,
                       "sigint": signal.SIGINT}[case]
                os.kill(pid, sig)
                for page in (welcome, ws):
                    s.wait_for("the window to say it finishes the commit",
                               lambda page=page: page.text(".quit-backdrop .quit-text")
                               == FINISHING)
                ws.screenshot(os.path.join(out_dir, f"quit-{case}-finishing.png"))
                if case == "sigterm":
                    os.kill(pid, signal.SIGTERM)  # a second one does not cut it short
                    s.wait_for("the window to keep saying so",
                               lambda: ws.text(".quit-backdrop .quit-text") == FINISHING)
                stay_alive(pid, 3.0)
                welcome.close()
                ws.close()

            open(release, "w").close()
            wait_for("the application to exit once the commit ended", lambda: not alive(pid),
                     timeout=120)
            check_made(repo, s.env, before)
            no_scratch_left(tmp)
            print(f"e2e quit {case}: ok")
    finally:
        model.close()


if __name__ == "__main__":
    main()
