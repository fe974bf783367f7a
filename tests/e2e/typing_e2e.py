#!/usr/bin/env python3
"""Types fast into the real window and checks that no key is lost.

The application answers every input event by setting the field back to the
state it holds, so a slow answer to an earlier key must not undo keys typed
since. Real keys come from the X server (xdotool), 2 to 5 milliseconds apart,
into the flow editor's flow name (a text field) and a script step's
"Answer prompts with" (a text area); the flow editor writes flows.toml after
every key, which keeps the answers slow. What is stored must be exactly what
was typed.

usage: typing_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import random
import sys
import tomllib

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, fail

LENGTH = 200
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-"


def typed_text(rng, newlines=False):
    text = "".join(rng.choice(ALPHABET) for _ in range(LENGTH))
    if newlines:  # a text area takes Return as a line break
        text = text[:70] + "\n" + text[71:140] + "\n" + text[141:]
    return text


def type_keys(s, rng, text):
    """Types `text` as real key presses into the focused field, a few keys at
    a time, each group with its own delay of 2 to 5 ms between keys; a line
    break is the Return key."""
    for k, line in enumerate(text.split("\n")):
        if k > 0:
            s.xdotool("key", "Return")
        i = 0
        while i < len(line):
            n = rng.randint(8, 20)
            s.xdotool("type", "--delay", str(rng.randint(2, 5)), "--", line[i:i + n])
            i += n


def stored_flows(s):
    with open(os.path.join(s.data_dir, "flows.toml"), "rb") as f:
        return tomllib.load(f)["flow"]


def field_value(ws, selector):
    return ws.evaluate(f"document.querySelector({json.dumps(selector)}).value")


def type_into(s, ws, rng, selector, text, stored):
    """Clears the field, types `text` and waits until the page and flows.toml
    are done changing; both must then hold exactly `text`."""
    ws.click(selector)
    s.wait_for(f"the focus in {selector}", lambda: ws.evaluate(
        f"document.activeElement === document.querySelector({json.dumps(selector)})"))
    s.xdotool("key", "ctrl+a", "BackSpace")
    s.wait_for(f"{selector} cleared", lambda: field_value(ws, selector) == "" and stored() == "")
    type_keys(s, rng, text)
    # The last keys may still be on their way.
    try:
        s.wait_for(f"{selector} to hold what was typed",
                   lambda: stored() == text and field_value(ws, selector) == text, timeout=20)
    except AssertionError:
        fail(f"{selector}: typed {text!r}\nstored {stored()!r}\nshown {field_value(ws, selector)!r}")


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(17)
    with Session("qn-e2e-typing-") as s:
        s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
        s.start(binary, os.path.join(out_dir, "typing-app.log"))

        ws = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: ws.evaluate("!!document.querySelector('.welcome')"))
        s.focus_window(TITLE)

        ws.click_text(".welcome-actions > button", "Setup")
        s.wait_for("the flow editor", lambda: ws.evaluate("!!document.querySelector('.flow-name')"))

        # A text field: the selected flow's name, the first flow's.
        def flow_label():
            if not os.path.exists(os.path.join(s.data_dir, "flows.toml")):
                return None
            return stored_flows(s)[0]["label"]

        type_into(s, ws, rng, "input.flow-name", typed_text(rng), flow_label)

        # A text area: what a new script step answers to prompts.
        ws.click_text(".editor-col button", "Add a step")
        ws.click_text(".cat-item .cat-title", "Run a script")
        s.wait_for("the script step's editor", lambda: ws.evaluate(
            "!!document.querySelector('.editor textarea')"))

        def answers():
            node = stored_flows(s)[0]["node"][-1]
            return node.get("config", {}).get("stdin", "") if node["step"] == "run_script" else None

        type_into(s, ws, rng, ".editor textarea", typed_text(rng, newlines=True), answers)
        ws.screenshot(os.path.join(out_dir, "typing.png"))
        ws.close()
        print("e2e typing: ok")


if __name__ == "__main__":
    main()
