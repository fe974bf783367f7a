#!/usr/bin/env python3
"""The keyboard in the dialogs, with real keys from the X server (xdotool).

For the model dialog and the restore dialog (first window) and the branches
and base-branch dialogs (the folder's window): opening one puts the focus in
it, on its first field or else its first button; Tab and Shift+Tab go round
its controls and never reach what lies behind the backdrop; Escape closes it
as its "×" does. In the base-branch dialog, Return in the field saves as
"Save" does, and the focus goes back to the button that opened the dialog.

usage: dialogs_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, fail, git

FOLDER = "projects"
SETTINGS = {"kind": "Ollama", "ollama_url": "http://127.0.0.1:9", "ollama_model": "tiny:1b",
            "ollama_num_ctx": 4096, "deepseek_url": "https://api.deepseek.com/v1",
            "deepseek_model": "deepseek-chat"}

# Where the focus is: its index among the open dialog's controls (-1 when
# outside the dialog), its tag and its text or value. null with no dialog.
FOCUS = """(function () {
  var boxes = document.querySelectorAll('.modal');
  if (!boxes.length) return null;
  var box = boxes[boxes.length - 1];
  var stops = Array.from(box.querySelectorAll('input, select, textarea, button, a[href]'))
      .filter(e => !e.disabled && e.getClientRects().length > 0);
  var e = document.activeElement;
  return {at: stops.indexOf(e), stops: stops.length, tag: e.tagName,
          text: e.tagName === 'INPUT' ? e.value : e.textContent};
})()"""


def focus(ws):
    return ws.evaluate(FOCUS)


def check_dialog(s, ws, name, first):
    """The dialog just opened: the focus is on `first` (tag, text); Tab and
    Shift+Tab twice round stay inside, one control at a time."""
    now = s.wait_for(f"the focus inside the {name} dialog",
                     lambda: (lambda f: f if f and f["at"] >= 0 else None)(focus(ws)), timeout=10)
    if (now["tag"], now["text"]) != first:
        fail(f"{name}: the focus went to {now}, not {first}")
    n, at = now["stops"], now["at"]
    for key, step in (("Tab", 1), ("shift+Tab", -1)):
        for _ in range(2 * n + 1):
            s.xdotool("key", key)
            at = (at + step) % n
            try:
                s.wait_for(f"{key} in the {name} dialog",
                           lambda: (focus(ws) or {}).get("at") == at, timeout=5)
            except AssertionError:
                fail(f"{name}: {key} moved the focus to {focus(ws)}, not control {at} of {n}")


def press_escape(s, ws, name):
    s.xdotool("key", "Escape")
    s.wait_for(f"Escape to close the {name} dialog",
               lambda: ws.evaluate("!document.querySelector('.modal-backdrop')"), timeout=10)


def make_folder(s):
    s.isolate_git()
    repo = s.make_repo(os.path.join(s.dirs["work"], FOLDER, "app"))
    git(repo, "branch", "topic", env=s.env)
    return os.path.dirname(repo), repo


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    with Session("qn-e2e-dialogs-") as s:
        s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
        folder, repo = make_folder(s)
        s.write_data("repos.json", {"recent": [folder]})
        settings = os.path.join(s.data_dir, "settings.json")
        with open(settings, "w") as f:
            f.write(json.dumps(SETTINGS))  # one line: a save rewrites it
        s.start(binary, os.path.join(out_dir, "dialogs-app.log"))

        ws = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: ws.evaluate("!!document.querySelector('.welcome')"))
        s.focus_window(TITLE)

        # The model dialog: the focus on its first field, the address.
        ws.click_text(".welcome-actions > button", "Model: tiny:1b")
        check_dialog(s, ws, "model", ("INPUT", "http://127.0.0.1:9"))
        ws.screenshot(os.path.join(out_dir, "dialog-model.png"))
        # Escape closes it as "×" does, which saves what was changed (a
        # dialog closed unchanged writes nothing).
        s.xdotool("key", "End")
        s.xdotool("type", "0")
        s.wait_for("the typed address", lambda: ws.evaluate(
            "document.activeElement.value") == "http://127.0.0.1:90", timeout=10)
        press_escape(s, ws, "model")
        with open(settings) as f:
            text = f.read()
        assert "\n" in text and json.loads(text) == dict(SETTINGS, ollama_url="http://127.0.0.1:90"), text

        # The restore dialog has no field: the focus on its first button, "×".
        ws.click_text(".welcome-actions > button", "Setup")
        ws.click_text(".topbar-right > button", "Restore defaults")
        check_dialog(s, ws, "restore", ("BUTTON", "×"))
        press_escape(s, ws, "restore")
        assert not os.path.exists(os.path.join(s.data_dir, "flows.toml")), "nothing restored"
        ws.click_text(".topbar-right > button", "Done")

        # The folder's window.
        ws.click(".repo-row", across=1 / 3)
        second = f"{TITLE} — {FOLDER}"
        ws2 = s.open_page(second, timeout=30)
        ws2.click_text(".sidebar-row .sidebar-label", "app", timeout=30)  # a clean one waits
        s.wait_for("the repository", lambda: ws2.text(".col-title") == "app", timeout=30)
        s.focus_window(second)

        ws2.click_text(".col-head > button", "Branches")
        s.wait_for("the branches", lambda: ws2.text(".branches-list .branch-row") is not None)
        check_dialog(s, ws2, "branches", ("BUTTON", "×"))
        press_escape(s, ws2, "branches")

        ws2.click_text(".col-head > button", "Base: auto")
        check_dialog(s, ws2, "base branch", ("INPUT", ""))
        # Twice round each way has brought the focus back to the field.
        s.xdotool("type", "--delay", "20", "--", "develop")
        s.wait_for("the typed name", lambda: focus(ws2)["text"] == "develop")
        s.xdotool("key", "Return")
        s.wait_for("Return to save", lambda: ws2.evaluate(
            "!document.querySelector('.modal-backdrop')"), timeout=10)
        assert ws2.text(".col-head > button[title^='Which branch']") == "Base: develop"
        with open(os.path.join(s.data_dir, "repo_bases.json")) as f:
            assert json.load(f) == {"base": {repo: "develop"}}
        s.wait_for("the focus back on the button that opened the dialog", lambda: ws2.evaluate(
            "document.activeElement.textContent") == "Base: develop", timeout=5)

        # Escape in the field closes without saving.
        ws2.click_text(".col-head > button", "Base: develop")
        check_dialog(s, ws2, "base branch", ("INPUT", "develop"))
        s.xdotool("key", "BackSpace")
        press_escape(s, ws2, "base branch")
        assert ws2.text(".col-head > button[title^='Which branch']") == "Base: develop"
        with open(os.path.join(s.data_dir, "repo_bases.json")) as f:
            assert json.load(f) == {"base": {repo: "develop"}}

        ws2.screenshot(os.path.join(out_dir, "dialogs-closed.png"))
        ws.close()
        ws2.close()
        print("e2e dialogs: ok")


if __name__ == "__main__":
    main()
