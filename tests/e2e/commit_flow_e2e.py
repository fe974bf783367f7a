#!/usr/bin/env python3
"""Runs the "Commit → PR" flow end to end in the built application.

A folder holds one repository with one uncommitted file. Its origin reads as
a GitHub remote while pushes go to a local bare repository. A fake gh first
on PATH records its arguments; a small model server on the loopback answers
the model list and the two drafts. The test opens the folder's window from
the recent list, presses the primary button, approves every gate in the
detail pane as it comes and checks what landed: the commit on a topic branch
in the bare origin, and the exact `gh pr create` call.

usage: commit_flow_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import GH_GATE, TITLE, ModelServer, Session, fail, git

FOLDER = "projects"
REPO = "app"
MODEL = "tiny-coder:1b"
PR_URL = "https://github.com/o/r/pull/7"
BRANCH = "feat/release-notes"
SUBJECT = "feat: add release notes"
COMMIT_BODY = "Keeps the notes beside the code."
PR_TITLE = "Add release notes"
PR_BODY = ("## What changed\nAdds notes.txt.\n\n## Why\nNotes live with the code.\n\n"
           "## How to test\nOpen notes.txt.")

# Answers by the first arguments; every call is logged as one JSON line.
FAKE_GH = '''#!{python}
import json, os, subprocess, sys
args = sys.argv[1:]
# Real gh takes the command line first; a line it refuses fails as there.
gate = subprocess.run([{gate!r}] + args, stdin=subprocess.DEVNULL)
if gate.returncode:
    sys.exit(gate.returncode)
# gh reads the body from standard input when given "--body-file -".
stdin = sys.stdin.read() if "--body-file" in args else None
with open({log!r}, "a") as f:
    f.write(json.dumps({{"args": args, "cwd": os.getcwd(), "stdin": stdin}}) + "\\n")
if args[:1] == ["--version"]:
    print("gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)")
    print("https://github.com/cli/cli/releases/tag/v2.23.0")
elif args[:2] == ["auth", "status"]:
    # gh 2.23 reports the sign-in on standard error.
    sys.stderr.write("github.com\\n  \\u2713 Logged in to github.com as tester (GH_TOKEN)\\n")
elif args[:2] == ["pr", "create"]:
    print({url!r})
elif args[:2] == ["pr", "list"]:
    print("[]")
else:
    sys.stderr.write("no pull requests found for branch\\n")
    sys.exit(1)
'''



def make_repo(s):
    """The folder with one repository on main, pushed to a bare origin that
    git reaches for pushes while the fetch address reads as GitHub."""
    s.isolate_git()
    bare = os.path.join(s.root, "origin.git")
    git(s.root, "init", "-q", "--bare", bare, env=s.env)
    repo = os.path.join(s.dirs["work"], FOLDER, REPO)
    os.makedirs(repo)
    git(repo, "init", "-q", env=s.env)
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("# app\n")
    git(repo, "add", "README.md", env=s.env)
    git(repo, "commit", "-qm", "first", env=s.env)
    git(repo, "remote", "add", "origin", bare, env=s.env)
    git(repo, "push", "-q", "-u", "origin", "main", env=s.env)
    git(repo, "remote", "set-head", "origin", "main", env=s.env)
    git(repo, "remote", "set-url", "origin", "https://github.com/o/r.git", env=s.env)
    git(repo, "remote", "set-url", "--push", "origin", bare, env=s.env)
    with open(os.path.join(repo, "notes.txt"), "w") as f:
        f.write("Ship on Fridays.\n")
    return os.path.dirname(repo), repo, bare


def cards(ws):
    """[title, status] of each step card, in flow order."""
    return ws.evaluate(
        "Array.from(document.querySelectorAll('.node-card')).map(c => ["
        "c.querySelector('.node-title').textContent,"
        "c.querySelector('.node-status').textContent])")


def approve_gates(s, ws, out_dir, at_gate=None, deadline_s=120, through=None):
    """Approves each gate as it comes until no step is waiting or running
    (or until the gate titled `through` is approved), calling at_gate(title)
    first when given. Returns the titles of the gates, in order."""
    gates = []
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        now = cards(ws)
        failed = [t for t, status in now if status in ("failed", "blocked", "rejected")]
        if failed:
            fail(f"steps {failed} did not succeed: {ws.text('.log')!r}")
        waiting = [t for t, status in now if status == "needs approval"]
        if not waiting:
            if all(status == "done" for _, status in now):
                return gates
            time.sleep(0.1)
            continue
        title = waiting[0]
        # The detail pane follows the step that waits.
        s.wait_for(f"the approval of {title}", lambda: ws.text(".approval-actions .btn-primary")
                   == "Approve" and ws.text(".detail-title") == title, timeout=20)
        if at_gate:
            at_gate(title)
        gates.append(title)
        ws.click(".approval-actions .btn-primary")
        s.wait_for(f"{title} to go on", lambda: dict(cards(ws))[title] != "needs approval",
                   timeout=20)
        if title == through:
            return gates
    fail(f"the run did not finish: {cards(ws)}")


def gh_calls(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f]


def drafting_model():
    """The model server, answering the commit's and the pull request's drafts."""
    return ModelServer(["other:7b", MODEL], {
        "subject": {"branch": BRANCH, "subject": SUBJECT, "body": COMMIT_BODY},
        "title": {"title": PR_TITLE, "body": PR_BODY},
    })


def open_workspace(s, binary, model, folder, log_path):
    """Starts the application with the fake gh, the model and the folder as
    its recent one, and opens the folder's window from Welcome. Returns the
    path of gh's call log and the two windows' pages."""
    gh_log = os.path.join(s.root, "gh-calls.jsonl")
    s.add_program("gh", FAKE_GH.format(python=sys.executable, gate=GH_GATE, log=gh_log,
                                       url=PR_URL))
    s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
    s.write_data("repos.json", {"recent": [folder]})
    s.write_data("settings.json", {
        "kind": "Ollama", "ollama_url": model.url, "ollama_model": MODEL,
        "ollama_num_ctx": 4096, "deepseek_url": "https://api.deepseek.com/v1",
        "deepseek_model": "deepseek-chat"})
    s.start(binary, log_path)

    ws = s.open_page(TITLE)
    s.wait_for("the recent folder", lambda: ws.text(".repo-row .repo-label") == FOLDER)
    ws.click(".repo-row", across=1 / 3)
    return gh_log, ws, s.open_page(f"{TITLE} — {FOLDER}", timeout=30)


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    model = drafting_model()
    try:
        with Session("qn-e2e-commit-") as s:
            folder, repo, bare = make_repo(s)
            gh_log, ws, ws2 = open_workspace(s, binary, model, folder,
                                             os.path.join(out_dir, "commit-flow-app.log"))

            # The only repository has a change: it is selected with the commit flow.
            s.wait_for("the automatic selection", lambda: ws2.text(".col-title") == REPO,
                       timeout=60)
            s.wait_for("the primary action",
                       lambda: ws2.text(".col-head .btn-primary") == "Commit 1 file")
            assert ws2.text(".flow-tab.flow-tab-on .flow-tab-main") == "Commit → PR"
            titles = [t for t, _ in cards(ws2)]
            assert titles == ["Preflight", "Scan changes", "Draft commit message", "Commit",
                              "Draft PR description", "Push branch", "Open pull request"], titles

            def at_gate(title):
                if title == "Commit":
                    assert ws2.text(".approval .items-count") == "1 of 1 selected", \
                        ws2.text(".approval .items-count")
                    ws2.screenshot(os.path.join(out_dir, "commit-approval.png"))

            ws2.click(".col-head .btn-primary")
            gates = approve_gates(s, ws2, out_dir, at_gate)
            assert gates == ["Scan changes", "Commit", "Push branch", "Open pull request"], gates

            s.wait_for("the pull request's address", lambda: ws2.text(".footer-link") == PR_URL)
            assert ws2.evaluate("document.querySelector('.footer-link').getAttribute('href')") \
                == PR_URL
            assert [st for _, st in cards(ws2)] == ["done"] * 7, cards(ws2)
            # The run ended with a fresh probe: the sidebar shows the topic branch.
            s.wait_for("the probe after the run",
                       lambda: BRANCH in (ws2.text(".sidebar-row .sidebar-branch") or ""))
            ws2.screenshot(os.path.join(out_dir, "commit-flow-done.png"))

            # Preflight saw the fake gh logged in and the model listed.
            ws2.click(".node-card")
            s.wait_for("preflight's output", lambda: "Logged in to github.com" in (
                ws2.text(".log") or ""))
            report = ws2.text(".log")
            assert "forge   GitHub\n" in report, report
            assert f"{MODEL} is pulled" in report, report

            # The commit is on a topic branch, in the bare origin; main there is untouched.
            assert git(repo, "branch", "--show-current").strip() == BRANCH
            head = git(repo, "rev-parse", "HEAD").strip()
            assert git(bare, "rev-parse", f"refs/heads/{BRANCH}").strip() == head
            assert git(bare, "log", "-1", "--format=%s%n%n%b", BRANCH).strip() == \
                f"{SUBJECT}\n\n{COMMIT_BODY}"
            assert git(bare, "show", "--name-only", "--format=", BRANCH).split() == ["notes.txt"]
            assert git(bare, "rev-parse", "main").strip() == git(repo, "rev-parse", "main").strip()
            assert git(bare, "rev-list", "--count", "main").strip() == "1"
            assert git(repo, "status", "--porcelain").strip() == ""

            # gh opened exactly one pull request, in the repository, with the drafts.
            creates = [c for c in gh_calls(gh_log) if c["args"][:2] == ["pr", "create"]]
            assert len(creates) == 1, creates
            assert creates[0]["args"] == ["pr", "create", "--base", "main", "--head", BRANCH,
                                          "--title", PR_TITLE, "--body-file", "-"], creates[0]
            assert creates[0]["stdin"] == PR_BODY, creates[0]
            assert os.path.realpath(creates[0]["cwd"]) == os.path.realpath(repo), creates[0]

            # The model was asked twice, for the commit and then the pull request.
            assert [c["format"]["required"] for c in model.chats] == [
                ["branch", "subject", "body"], ["title", "body"]], model.chats
            assert all(c["model"] == MODEL and c["stream"] is False for c in model.chats)
            commit_ask = model.chats[0]["messages"][1]["content"]
            assert "+Ship on Fridays." in commit_ask, commit_ask
            pr_ask = model.chats[1]["messages"][1]["content"]
            assert pr_ask.startswith(f"Commit subject: {SUBJECT}\n"), pr_ask

            ws.close()
            ws2.close()
            print("e2e commit flow: ok; screenshots in", out_dir)
    finally:
        model.close()


if __name__ == "__main__":
    main()
