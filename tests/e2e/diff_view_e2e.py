#!/usr/bin/env python3
"""The scan gate's diff in the real web view: files out of view are not laid
out, yet each takes exactly the height it has in view, so the scrollbar does
not move while the diff is scrolled through.

The repository's changes give every kind of block: a file changed in two
places (two hunks), a binary file, a new file too big to show (a note), a
file with a line wider than the view (its own scrollbar) and enough small
new files to scroll. The test scrolls the diff from top to bottom and back,
half a view at a time, and at every stop checks each block in view against
the height the stylesheet gives it out of view.

usage: diff_view_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import fail, git
import commit_flow_e2e as cf

# Scrolls the diff through; at each stop every block in view is measured.
# Out of view a block is as tall as the size the stylesheet works out for it
# (and its border); in view it must be the same, plus its own scrollbar when
# it scrolls sideways.
SCROLL_THROUGH = """(async () => {
  const view = document.querySelector('.approval .diff-view');
  const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  const count = (f, name) => parseFloat(f.style.getPropertyValue(name)) || 0;
  const outOfView = f => {
    const size = getComputedStyle(f).getPropertyValue('contain-intrinsic-size').trim().split(/ +/);
    return 2 + parseFloat(size[size.length - 1]);
  };
  const wrong = [], heights = [], kinds = new Set();
  const check = () => {
    const box = view.getBoundingClientRect();
    for (const f of view.querySelectorAll('.diff-file')) {
      const r = f.getBoundingClientRect();
      if (r.bottom <= box.top || r.top >= box.bottom) continue;
      const bar = f.offsetHeight - f.clientHeight - 2;  // its own scrollbar, if any
      if (bar > 0) kinds.add('scrolls sideways');
      if (count(f, '--diff-notes')) kinds.add('note');
      if (count(f, '--diff-hunks') > 1) kinds.add('hunks');
      if (Math.abs(r.height - bar - outOfView(f)) > 0.01)
        wrong.push([f.querySelector('.diff-file-path').textContent, r.height, bar, outOfView(f)]);
    }
  };
  const stops = [];
  for (let y = 0; y < view.scrollHeight; y += view.clientHeight / 2) stops.push(y);
  for (const y of stops.concat(stops.slice().reverse())) {
    view.scrollTop = y;
    await frame();
    check();
    heights.push(view.scrollHeight);
  }
  return JSON.stringify({wrong: wrong.slice(0, 10), kinds: Array.from(kinds).sort(),
                         first: heights[0], last: heights[heights.length - 1],
                         blocks: view.querySelectorAll('.diff-file').length,
                         skipped: getComputedStyle(view.querySelector('.diff-file')).contentVisibility});
})()"""


def make_changes(repo, env):
    """Every kind of block the scan's diff holds."""
    with open(os.path.join(repo, "long.txt"), "w") as f:
        f.write("".join(f"line {i}\n" for i in range(60)))
    git(repo, "add", "long.txt", env=env)
    git(repo, "commit", "-qm", "long", env=env)
    with open(os.path.join(repo, "long.txt"), "w") as f:
        f.write("".join(f"line {i}{' changed' if i in (3, 50) else ''}\n" for i in range(60)))
    with open(os.path.join(repo, "logo.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    with open(os.path.join(repo, "big.txt"), "w") as f:
        f.write(("x" * 79 + "\n") * 20000)
    with open(os.path.join(repo, "wide.py"), "w") as f:
        f.write("value = '" + "w" * 600 + "'\n")
    for i in range(80):
        d = os.path.join(repo, "small", f"set_{i // 20}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"item_{i}.py"), "w") as f:
            f.write(f"def item_{i}():\n    return {i}\n")


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    model = cf.drafting_model()
    try:
        with cf.Session("qn-e2e-diff-") as s:
            folder, repo, _ = cf.make_repo(s)
            make_changes(repo, s.env)
            _, _, ws = cf.open_workspace(s, binary, model, folder,
                                         os.path.join(out_dir, "diff-view-app.log"))
            s.wait_for("the automatic selection", lambda: ws.text(".col-title") == cf.REPO,
                       timeout=60)
            s.wait_for("the primary action",
                       lambda: (ws.text(".col-head .btn-primary") or "").startswith("Commit"))
            ws.click(".col-head .btn-primary")
            s.wait_for("the scan gate",
                       lambda: dict(cf.cards(ws)).get("Scan changes") == "needs approval",
                       timeout=120)
            s.wait_for("the gate's diff", lambda: ws.evaluate(
                "!!document.querySelector('.approval .diff-view .diff-file')"), timeout=60)
            r = ws.call("Runtime.evaluate", expression=SCROLL_THROUGH, awaitPromise=True,
                        returnByValue=True)
            got = json.loads(r["result"]["value"])
            ws.screenshot(os.path.join(out_dir, "diff-view-scrolled.png"))
            if got["skipped"] != "auto":
                fail(f"files out of view are laid out: content-visibility {got['skipped']!r}")
            if got["blocks"] < 80:
                fail(f"only {got['blocks']} blocks: the diff does not scroll")
            if got["kinds"] != ["hunks", "note", "scrolls sideways"]:
                fail(f"not every kind of block was measured: {got['kinds']}")
            if got["wrong"]:
                fail(f"blocks whose height in view is not their height out of view: {got['wrong']}")
            if got["first"] != got["last"]:
                fail(f"the diff's height moved: {got['first']} at the top, {got['last']} back there")
            print("diff view: every block as tall in view as out of view;", got["blocks"], "blocks")
    finally:
        model.close()


main()
