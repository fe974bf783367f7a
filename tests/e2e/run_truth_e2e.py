#!/usr/bin/env python3
"""What the window says during and after a run is what happened, in the
built application.

A folder holds two repositories. "app" has two new files; its origin reads as
a GitHub remote while pushes go to a local bare repository, and a fake gh
answers. "zeta" has one changed file and an origin on another host. On app
the "Commit → PR" flow runs with one of the two files unticked at the commit
gate: while the push waits for approval the header already shows the topic
branch the commit moved to, and the pull request's description is asked for
with the committed file only. On zeta the preflight fails, and its words say
that the flow needs a GitHub or Azure DevOps origin and that nothing was
touched.

usage: run_truth_e2e.py BINARY OUTPUT_DIR
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import Session, git
from commit_flow_e2e import (BRANCH, PR_BODY, PR_URL, REPO, SUBJECT, approve_gates, cards,
                             drafting_model, gh_calls, make_repo, open_workspace)

OTHER = "zeta"
OTHER_HOST = "gitlab.example.com"


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    model = drafting_model()
    try:
        with Session("qn-e2e-truth-") as s:
            folder, repo, bare = make_repo(s)
            with open(os.path.join(repo, "scratch.txt"), "w") as f:
                f.write("Only for me.\n")
            other = s.make_repo(os.path.join(folder, OTHER))
            git(other, "remote", "add", "origin", f"https://{OTHER_HOST}/o/{OTHER}.git",
                env=s.env)
            with open(os.path.join(other, "README"), "a") as f:
                f.write("more\n")
            other_head = git(other, "rev-parse", "HEAD")
            gh_log, ws, ws2 = open_workspace(s, binary, model, folder,
                                             os.path.join(out_dir, "run-truth-app.log"))
            s.wait_for("the automatic selection", lambda: ws2.text(".col-title") == REPO,
                       timeout=60)
            s.wait_for("the primary action",
                       lambda: ws2.text(".col-head .btn-primary") == "Commit 2 files")
            assert ws2.text(".col-head .col-branch") == "⑂ main", ws2.text(".col-branch")

            def at_gate(title):
                if title == "Commit":
                    # Leave scratch.txt out.
                    ws2.click(".approval .items-toggle")
                    ws2.click_text(".approval .item .item-label", "scratch.txt")
                    s.wait_for("the untick", lambda: ws2.text(".approval .items-count")
                               == "1 of 2 selected")
                elif title == "Push branch":
                    # The run goes on, and the head already names the branch
                    # the commit moved the repository to.
                    assert ws2.text(".col-head .btn-primary") == "Running…"
                    s.wait_for("the head's branch after the commit",
                               lambda: ws2.text(".col-head .col-branch") == f"⑂ {BRANCH}",
                               timeout=5)
                    assert BRANCH in ws2.text(".sidebar-row-on .sidebar-branch")
                    ws2.screenshot(os.path.join(out_dir, "run-truth-branch.png"))

            ws2.click(".col-head .btn-primary")
            gates = approve_gates(s, ws2, out_dir, at_gate)
            assert gates == ["Scan changes", "Commit", "Push branch", "Open pull request"], gates
            s.wait_for("the pull request's address", lambda: ws2.text(".footer-link") == PR_URL)

            # Only the ticked file went into the commit, and the description
            # was asked for with that file alone; the commit message's draft
            # still saw the whole scan.
            assert git(bare, "show", "--name-only", "--format=", BRANCH).split() == ["notes.txt"]
            assert [c["format"]["required"] for c in model.chats] == [
                ["branch", "subject", "body"], ["title", "body"]], model.chats
            commit_ask = model.chats[0]["messages"][1]["content"]
            assert "scratch.txt" in commit_ask, commit_ask
            pr_ask = model.chats[1]["messages"][1]["content"]
            assert pr_ask.startswith(
                f"Commit subject: {SUBJECT}\n\nDiffstat:\nnotes.txt | 1 +\n 1 file changed, 1 "
                "insertion(+)\n\nDiff:\ndiff --git a/notes.txt b/notes.txt\nnew file mode "), pr_ask
            assert "+Ship on Fridays." in pr_ask, pr_ask
            assert "scratch" not in pr_ask, pr_ask
            creates = [c for c in gh_calls(gh_log) if c["args"][:2] == ["pr", "create"]]
            assert len(creates) == 1 and creates[0]["stdin"] == PR_BODY, creates

            # An origin on another host: the preflight fails, in words that
            # say what the flow needs and that nothing was touched.
            ws2.click_text(".sidebar-row .sidebar-label", OTHER)
            s.wait_for("the other repository", lambda: ws2.text(".col-title") == OTHER)
            s.wait_for("its primary action",
                       lambda: ws2.text(".col-head .btn-primary") == "Commit 1 file")
            ws2.click(".col-head .btn-primary")
            s.wait_for("the preflight's failure", lambda: cards(ws2)[0] == ["Preflight", "failed"],
                       timeout=60)
            s.wait_for("the run's end", lambda: ws2.text(".col-head .btn-primary")
                       == "Commit 1 file again")
            words = (f"{OTHER_HOST} is not supported — this flow needs a GitHub or Azure DevOps "
                     "origin. Nothing was touched.")
            error = ws2.text(".log.log-error")
            assert error.startswith("Preflight failed. Nothing in the repository has been "
                                    f"touched.\n\nforge: {words}\n\n"), error
            assert f"\nFAIL  forge{' ' * 20}{words}\n" in error, error
            assert [st for _, st in cards(ws2)[1:]] == ["blocked"] * 6, cards(ws2)
            ws2.screenshot(os.path.join(out_dir, "run-truth-preflight.png"))
            assert git(other, "rev-parse", "HEAD") == other_head
            assert git(other, "status", "--porcelain") == " M README\n"
            assert len(model.chats) == 2, model.chats

            ws.close()
            ws2.close()
            print("e2e run truth: ok; screenshots in", out_dir)
    finally:
        model.close()


if __name__ == "__main__":
    main()
