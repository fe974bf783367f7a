#!/usr/bin/env python3
"""Drives the built application in a real web view over the DevTools port.

Runs the binary under a private X server (or offscreen when there is none)
in a private D-Bus session, with a temporary HOME and XDG folders, git
reading only a config in that HOME, a fake gsettings that answers the theme
from a file, and a repos.json that remembers one folder of repositories.
STYLE_SCRIPT is a program that prints the script a window runs to put the
stylesheet into its page. Only the standard library is used.

usage: shell_e2e.py BINARY OUTPUT_DIR STYLE_SCRIPT
"""

import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, git, page_titled

FOLDER = "projects"


def make_folder_of_repos(s):
    s.isolate_git()
    folder = os.path.join(s.dirs["work"], FOLDER)
    for name in ("alpha", "beta"):
        repo = os.path.join(folder, name)
        os.makedirs(repo)
        git(repo, "init", "-q", env=s.env)
        with open(os.path.join(repo, "README"), "w") as f:
            f.write(name + "\n")
        git(repo, "add", "README", env=s.env)
        git(repo, "commit", "-qm", "first", env=s.env)
    # One uncommitted file: the Workspace selects beta on its own.
    with open(os.path.join(folder, "beta", "notes.txt"), "w") as f:
        f.write("draft\n")
    return folder


def body_class(ws):
    return ws.evaluate("document.body.className")


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    style_script = subprocess.run([sys.argv[3]], check=True, capture_output=True,
                                  text=True).stdout
    os.makedirs(out_dir, exist_ok=True)
    with Session("qn-e2e-") as s:
        # The theme answer the application reads (no desktop portal in a
        # private bus, so it asks gsettings). The fake keeps it where the real
        # one finds the user's settings, dconf's user database, whose change
        # is what makes the application ask again.
        theme_file = os.path.join(s.dirs["config"], "dconf", "user")
        os.makedirs(os.path.dirname(theme_file), exist_ok=True)
        with open(theme_file, "w") as f:
            f.write("'prefer-dark'\n")
        s.add_program("gsettings", f"#!/bin/sh\ncat '{theme_file}'\n")

        folder = make_folder_of_repos(s)
        s.write_data("repos.json", {"recent": [folder]})
        s.start(binary, os.path.join(out_dir, "app.log"))

        # The first window: its title, and the page's, once it has rendered.
        ws = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: ws.evaluate(
            "!!document.querySelector('.welcome .repo-row')"))

        # The stylesheet went in once; the window's own script, run again,
        # adds nothing, and with the style element gone it puts the very same
        # stylesheet back.
        def styles():
            return ws.evaluate("document.querySelectorAll('#qn-css').length")
        assert styles() == 1
        css = ws.evaluate("document.getElementById('qn-css').textContent")
        assert len(css) > 1000, "the stylesheet is in the page"
        ws.evaluate(style_script)
        assert styles() == 1, f"{styles()} style elements after the script ran again"
        ws.evaluate("document.getElementById('qn-css').remove()")
        ws.evaluate(style_script)
        assert styles() == 1
        assert ws.evaluate("document.getElementById('qn-css').textContent") == css

        # Dark at start (the system said so), then the system turns light.
        assert body_class(ws) == "", f"dark body class, got {body_class(ws)!r}"
        assert ws.text(".welcome-actions .btn-ghost") == "Light"
        ws.screenshot(os.path.join(out_dir, "welcome-dark.png"))
        with open(theme_file, "w") as f:
            f.write("'default'\n")
        s.wait_for("the light theme", lambda: body_class(ws) == "light", timeout=10)
        s.wait_for("the theme button's label", lambda: ws.evaluate(
            "document.querySelector('.welcome-actions .btn-ghost').textContent") == "Dark")
        ws.screenshot(os.path.join(out_dir, "welcome-light.png"))

        # The recent entry, clicked, opens the folder in a second window.
        assert ws.evaluate("document.querySelector('.repo-row .repo-label').textContent") == FOLDER
        ws.click(".repo-row", across=1 / 3)
        second_title = f"{TITLE} — {FOLDER}"
        ws2 = s.open_page(second_title, timeout=30)
        s.wait_for("the Workspace's sidebar rows", lambda: ws2.evaluate(
            "Array.from(document.querySelectorAll('.sidebar-row .sidebar-label'))"
            ".map(e => e.textContent).join(',')") == "alpha,beta")
        assert ws2.evaluate("document.querySelectorAll('#qn-css').length") == 1
        assert ws2.evaluate("document.querySelector('.topbar-path').textContent") == folder
        ws2.screenshot(os.path.join(out_dir, "folder-window.png"))

        # Once both are probed the uncommitted one is selected and its flow shown.
        s.wait_for("the automatic selection", lambda: ws2.evaluate(
            "(document.querySelector('.col-title') || {}).textContent || ''") == "beta",
            timeout=60)
        s.wait_for("the primary action", lambda: ws2.evaluate(
            "document.querySelector('.col-head .btn-primary').textContent") == "Commit 1 file")
        tabs = ws2.evaluate("Array.from(document.querySelectorAll('.flow-tab-main'))"
                            ".map(e => e.textContent).join(',')")
        assert tabs == "Commit → PR,Review → Merge", tabs
        assert ws2.evaluate("document.querySelectorAll('.node-card').length") > 0
        ws2.screenshot(os.path.join(out_dir, "workspace.png"))

        # The first window stays on the Welcome screen with its title.
        assert page_titled(s.port, TITLE) is not None
        assert ws.evaluate("!!document.querySelector('.welcome')")
        with open(os.path.join(s.data_dir, "repos.json")) as f:
            assert json.load(f) == {"recent": [folder]}

        if s.xserver:
            titles = s.wait_for("both native windows", lambda: (
                lambda t: t if len(t) == 2 else None)(s.x_window_titles()), timeout=10)
            assert titles == [TITLE, second_title], titles

        ws.close()
        ws2.close()
        print("e2e: ok; screenshots in", out_dir)


if __name__ == "__main__":
    main()
