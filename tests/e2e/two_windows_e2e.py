#!/usr/bin/env python3
"""Setup open in two windows at once, each renaming a flow with real keys.

The first window shows Setup from the Welcome screen, the second from the
Workspace of a folder opened from the recent list. Both load the flows
before either saves. The first renames "Commit → PR", then the second, which
still shows the old name, renames "Review → Merge": flows.toml must hold
both names, and the second window shows the first one's. The first window's
next keys keep the second's rename in turn.

Then the model panel in both windows: the second opens its panel, the first
chooses "DeepSeek (remote)" and closes its own; closing the second's panel
untouched leaves settings.json as the first one wrote it, and the second
window's panel, opened again, shows that choice.

usage: two_windows_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys
import tomllib

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, fail

FOLDER = "projects"
SECOND = f"{TITLE} — {FOLDER}"


def stored_labels(s):
    path = os.path.join(s.data_dir, "flows.toml")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return [flow["label"] for flow in tomllib.load(f)["flow"]]


def shown_labels(ws):
    return ws.texts(".sidebar-row .sidebar-label")


def rename(s, ws, title, text):
    """Clears the selected flow's name in the window titled `title` and types
    `text` there, a key at a time; each key saves."""
    s.focus_window(title)
    ws.click("input.flow-name")
    s.wait_for("the focus in the flow's name", lambda: ws.evaluate(
        "document.activeElement === document.querySelector('input.flow-name')"))
    s.xdotool("key", "ctrl+a", "BackSpace")
    s.xdotool("type", "--delay", "15", "--", text)
    s.wait_for(f"the name {text!r} shown", lambda: ws.evaluate(
        "document.querySelector('input.flow-name').value") == text, timeout=20)


def expect_stored(s, labels):
    try:
        s.wait_for(f"flows.toml to hold {labels}", lambda: stored_labels(s) == labels, timeout=20)
    except AssertionError:
        fail(f"flows.toml holds {stored_labels(s)}, not {labels}")


def stored_settings(s):
    path = os.path.join(s.data_dir, "settings.json")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def close_model_panel(s, page, what):
    page.click(".modal-head > .modal-close")
    s.wait_for(f"{what} to close its model panel",
               lambda: not page.evaluate("!!document.querySelector('.modal-backdrop')"))


def model_panels(s, ws, ws2, out_dir):
    welcome_model = ".welcome-actions > button:nth-child(2)"
    workspace_model = ".topbar-right > button:nth-child(2)"
    shown = "(function(){var e=document.querySelector('.modal button.seg-on');" \
            "return e ? e.textContent : null;})()"

    ws2.click(workspace_model)
    s.wait_for("the second window's model panel", lambda: ws2.evaluate(shown) == "ollama (local)")
    ws.click(welcome_model)
    s.wait_for("the first window's model panel", lambda: ws.evaluate(shown) == "ollama (local)")
    ws.click_text(".modal button.seg", "DeepSeek (remote)")
    s.wait_for("DeepSeek chosen", lambda: ws.evaluate(shown) == "DeepSeek (remote)")
    close_model_panel(s, ws, "the first window")
    # The panel closes at once; its save lands in the background.
    s.wait_for("the first window's choice in settings.json",
               lambda: (stored_settings(s) or b"").find(b'"DeepSeek"') >= 0)
    chosen = stored_settings(s)
    if chosen is None or json.loads(chosen)["kind"] != "DeepSeek":
        fail(f"settings.json after the first window's choice: {chosen!r}")

    # Opened before that save and closed untouched: nothing is written.
    close_model_panel(s, ws2, "the second window")
    if stored_settings(s) != chosen:
        fail(f"the second window's untouched panel wrote settings.json: {stored_settings(s)!r}")

    ws2.click(workspace_model)
    s.wait_for("the second window's panel to show the first one's choice",
               lambda: ws2.evaluate(shown) == "DeepSeek (remote)")
    ws2.screenshot(os.path.join(out_dir, "two-windows-model-panel.png"))
    close_model_panel(s, ws2, "the second window")
    if stored_settings(s) != chosen:
        fail(f"settings.json changed: {stored_settings(s)!r}")


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    with Session("qn-e2e-two-windows-") as s:
        s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
        s.isolate_git()
        folder = os.path.dirname(s.make_repo(os.path.join(s.dirs["work"], FOLDER, "app")))
        s.write_data("repos.json", {"recent": [folder]})
        s.start(binary, os.path.join(out_dir, "two-windows-app.log"))

        ws = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: ws.evaluate(
            "!!document.querySelector('.welcome .repo-row')"))
        ws.click(".repo-row", across=1 / 3)
        ws2 = s.open_page(SECOND, timeout=30)
        ws2.click_text(".topbar-right > button", "Setup", timeout=30)
        ws.click_text(".welcome-actions > button", "Setup")
        for page in (ws, ws2):
            s.wait_for("the flow editor", lambda: shown_labels(page) == [
                "Commit → PR", "Review → Merge"])
        if stored_labels(s) is not None:
            fail("looking at the flows wrote flows.toml")

        rename(s, ws, TITLE, "Commit it")
        expect_stored(s, ["Commit it", "Review → Merge"])

        # The second window loaded the flows before that save.
        ws2.click_text(".sidebar-row .sidebar-label", "Review → Merge")
        rename(s, ws2, SECOND, "Review it")
        expect_stored(s, ["Commit it", "Review it"])
        s.wait_for("the second window to show both names",
                   lambda: shown_labels(ws2) == ["Commit it", "Review it"])
        ws2.screenshot(os.path.join(out_dir, "two-windows-second.png"))

        # And the first window, which still showed the old name, keeps it.
        rename(s, ws, TITLE, "Commit it now")
        expect_stored(s, ["Commit it now", "Review it"])
        s.wait_for("the first window to show both names",
                   lambda: shown_labels(ws) == ["Commit it now", "Review it"])
        ws.screenshot(os.path.join(out_dir, "two-windows-first.png"))
        print(json.dumps(stored_labels(s), ensure_ascii=False))

        ws.click_text(".topbar-right > button", "Done")
        ws2.click_text(".topbar-right > button", "Done")
        s.wait_for("the Welcome screen again", lambda: ws.evaluate(
            "!!document.querySelector('.welcome-actions')"))
        s.wait_for("the Workspace again", lambda: ws2.evaluate(
            "!!document.querySelector('.topbar-right') && "
            "!document.querySelector('.sidebar-foot')"))
        model_panels(s, ws, ws2, out_dir)
        ws.close()
        ws2.close()
        print("e2e two windows: ok")


if __name__ == "__main__":
    main()
