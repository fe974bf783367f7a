#!/usr/bin/env python3
"""The start's wait for a commit that an ended process left midway.

The configuration folder holds the record of a commit in the repository
"lib" of the folder "elsewhere": its process ended with the index lock taken
and a git command of it still running (here a process that runs 60 s, as a
hook waiting for a passphrase would). The application is started with two
recent folders:

  - "projects", which does not hold lib, opens at once;
  - "elsewhere" waits, names lib and the process it waits for, and stops
    waiting when asked: its screen comes up, the notice says lib stays
    locked, and the record and the lock stay for the next start;
  - started again, "elsewhere" waits again; SIGTERM then ends the
    application within 2 seconds.

usage: recovery_wait_e2e.py BINARY OUTPUT_DIR
"""

import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, git, wait_for
from quit_commit_e2e import alive, app_pid

RECORD_ID = "99999-00000000000000e2"


def start_time(pid):
    """The process's start in clock ticks since boot (/proc's 22nd field),
    which tells it apart from a later process of the same id."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def leave_record(s, repo, child):
    """What a commit on main in `repo` leaves when its process dies with the
    lock taken: the lock made under a name of its own and linked into place,
    and the record naming both and the git command it started."""
    index = os.path.join(repo, ".git", "index")
    own = f"{index}.quenlith-{RECORD_ID}"
    open(own, "w").close()
    os.link(own, index + ".lock")
    fields = [
        ("repo", repo), ("scratch", ""), ("index", index), ("own_lock", own),
        ("head_ref", "refs/heads/main"),
        ("head_sha", git(repo, "rev-parse", "HEAD", env=s.env).strip()),
        ("topic", ""), ("approved_tree", ""),
        ("child", f"{child} {start_time(child)}"),
    ]
    record = "quenlith commit record 1\0" + "".join(f"{k}\0{v}\0" for k, v in fields)
    records = os.path.join(s.data_dir, "commits")
    os.makedirs(records, exist_ok=True)
    open(os.path.join(records, RECORD_ID + ".lock"), "w").close()
    with open(os.path.join(records, RECORD_ID + ".record"), "w") as f:
        f.write(record)
    return os.path.join(records, RECORD_ID + ".record"), index + ".lock"


def start(s, binary, log):
    s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
    s.start(binary, log)
    welcome = s.open_page(TITLE)
    s.wait_for("the recent folders", lambda: len(welcome.texts(".repo-row .repo-label")) == 2)
    return welcome, app_pid(s, os.path.realpath(binary))


def open_folder(s, welcome, name):
    welcome.click_text(".repo-row .repo-label", name)
    return s.open_page(f"{TITLE} — {name}", timeout=30)


def main():
    binary, out_dir = os.path.realpath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    with Session("qn-e2e-recovery-wait-") as s:
        s.isolate_git()
        work = s.dirs["work"]
        s.make_repo(os.path.join(work, "projects", "app"))
        lib = s.make_repo(os.path.join(work, "elsewhere", "lib"))
        s.write_data("repos.json", {"recent": [os.path.join(work, "projects"),
                                               os.path.join(work, "elsewhere")]})
        hook = subprocess.Popen(["sleep", "60"], start_new_session=True)
        try:
            record, lock = leave_record(s, lib, hook.pid)
            waiting = (f"Quenlith ended while committing in {lib}, and `sleep 60` (process "
                       f"{hook.pid}), which it had started, still runs there. The commit is "
                       "finished or put back once it ends.")

            welcome, pid = start(s, binary, os.path.join(out_dir, "recovery-wait-app.log"))
            projects = open_folder(s, welcome, "projects")
            s.wait_for("the folder that does not hold lib to open",
                       lambda: projects.text(".sidebar-label") == "app", timeout=20)
            assert alive(hook.pid), "the other folder opened only once the wait had ended"

            elsewhere = open_folder(s, welcome, "elsewhere")
            s.wait_for("the wait to name lib and its process",
                       lambda: elsewhere.text(".recovery-wait .quit-text") == waiting)
            assert not elsewhere.evaluate("!!document.querySelector('.sidebar')")
            elsewhere.screenshot(os.path.join(out_dir, "recovery-waiting.png"))
            elsewhere.click_text(".recovery-stop", "Stop waiting")
            s.wait_for("lib's folder to open", lambda: elsewhere.text(".sidebar-label") == "lib")
            notice = elsewhere.text(".commit-notice-text")
            assert notice == (f"Quenlith ended while committing in {lib}: `sleep 60` (process "
                              f"{hook.pid}), which it had started, still runs, so nothing was "
                              f"touched; the repository stays locked by {lock} until a later "
                              "start finishes the commit or puts it back."), notice
            assert os.path.exists(record) and os.path.exists(lock)
            assert alive(hook.pid)
            elsewhere.screenshot(os.path.join(out_dir, "recovery-stopped.png"))
            for page in (welcome, projects, elsewhere):
                page.close()
            s.stop()

            # The record stayed: the next start waits again, and a quit
            # during the wait ends the application at once.
            welcome, pid = start(s, binary, os.path.join(out_dir, "recovery-wait-again.log"))
            elsewhere = open_folder(s, welcome, "elsewhere")
            s.wait_for("the wait to name lib again",
                       lambda: elsewhere.text(".recovery-wait .quit-text") == waiting)
            for page in (welcome, elsewhere):
                page.close()
            asked = time.monotonic()
            os.kill(pid, signal.SIGTERM)
            wait_for("the application to end", lambda: not alive(pid), timeout=30)
            took = time.monotonic() - asked
            assert took < 2.0, f"SIGTERM during the wait took {took:.1f} s"
            assert alive(hook.pid)
            assert os.path.exists(record) and os.path.exists(lock)
            print(f"e2e recovery wait: ok (SIGTERM ended it in {took:.2f} s)")
        finally:
            hook.kill()
            hook.wait()


if __name__ == "__main__":
    main()
