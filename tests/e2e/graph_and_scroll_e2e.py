#!/usr/bin/env python3
"""What only the page can show: where the step graph's lines and titles land,
and that what the user must look at next is scrolled into view.

In the flow editor, with the shipped flows: no edge runs behind a box that it
does not join, and every title ends inside its box (before the gate dot),
as the page lays the text out. A step added from the bottom of the catalogue
opens with its editor's head and its first setting in view; the answer of
the connection test, pressed at the bottom edge of the column, shows in
view. In the folder's window, the step card that waits for approval at the
end of a long flow is scrolled into view.

usage: graph_and_scroll_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import TITLE, Session, fail

FOLDER = "projects"
STEPS = 10  # script steps in a row; only the last one stops for approval

# Every edge point inside a box the edge does not join, and every title that
# ends past its box or over its gate dot, as readable lines.
GRAPH_FAULTS = """(function () {
  var faults = [];
  var boxes = Array.from(document.querySelectorAll('svg.dag g.dag-node')).map(function (g) {
    return {box: g.querySelector('rect').getBBox(),
            title: g.querySelector('text.dag-title').textContent};
  });
  function inside(b, x, y, pad) {
    return x > b.x - pad && x < b.x + b.width + pad && y > b.y - pad && y < b.y + b.height + pad;
  }
  document.querySelectorAll('svg.dag path.dag-edge').forEach(function (path) {
    var len = path.getTotalLength();
    var a = path.getPointAtLength(0), z = path.getPointAtLength(len);
    var from = boxes.find(n => inside(n.box, a.x, a.y - 2, 0));
    var to = boxes.find(n => inside(n.box, z.x, z.y + 2, 0));
    if (!from || !to) faults.push('an edge that joins no box: ' + path.getAttribute('d'));
    boxes.forEach(function (n) {
      if (n === from || n === to) return;
      for (var t = 0; t <= len; t += 0.5) {
        var p = path.getPointAtLength(t);
        if (inside(n.box, p.x, p.y, 0.5)) {
          faults.push((from || {}).title + ' -> ' + (to || {}).title + ' runs behind ' + n.title);
          return;
        }
      }
    });
  });
  document.querySelectorAll('svg.dag g.dag-node').forEach(function (g) {
    var box = g.querySelector('rect').getBBox();
    var text = g.querySelector('text.dag-title');
    var end = text.getBBox().x + text.getComputedTextLength();
    var limit = box.x + box.width - 2;
    var gate = g.querySelector('circle.dag-gate');
    if (gate) limit = Math.min(limit, gate.cx.baseVal.value - gate.r.baseVal.value - 1);
    if (end > limit) faults.push('the title ' + text.textContent + ' ends at ' + end +
                                 ', past ' + limit);
  });
  return faults;
})()"""

# Where an element stands in the scrolling column around it: how far its top
# is below the column's top and its bottom above the column's bottom
# (negative: out of view).
IN_VIEW = """(function (column, node) {
  if (!column || !node) return null;
  var c = column.getBoundingClientRect(), r = node.getBoundingClientRect();
  var top = c.top + column.clientTop;
  return {top: r.top - top, bottom: top + column.clientHeight - r.bottom,
          scrollTop: column.scrollTop};
})"""


def in_view(ws, column, node):
    return ws.evaluate(f"{IN_VIEW}(document.querySelector({json.dumps(column)}), {node})")


def assert_in_view(where, what, whole=True):
    if where is None or where["top"] < -1 or (whole and where["bottom"] < -1):
        fail(f"{what} is out of view: {where}")


def find_text(selector, text):
    return (f"Array.from(document.querySelectorAll({json.dumps(selector)}))"
            f".find(e => e.textContent === {json.dumps(text)})")


def chores_flow():
    """flows.toml with one flow of script steps in a row."""
    out = ['[[flow]]\nid = "chores"\nlabel = "Chores"\n']
    for i in range(1, STEPS + 1):
        out.append(f'[[flow.node]]\nid = "s{i}"\nstep = "run_script"\n')
        if i > 1:
            out.append(f'deps = ["s{i - 1}"]\n')
        if i < STEPS:
            out.append("gated = false\n")
        out.append('[flow.node.config]\ncommand = "true"\n\n')
    return "".join(out)


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    with Session("qn-e2e-graph-") as s:
        s.add_program("gsettings", "#!/bin/sh\necho \"'default'\"\n")
        s.isolate_git()
        repo = s.make_repo(os.path.join(s.dirs["work"], FOLDER, "app"))
        s.write_data("repos.json", {"recent": [os.path.dirname(repo)]})
        s.start(binary, os.path.join(out_dir, "graph-app.log"))

        ws = s.open_page(TITLE)
        s.wait_for("the Welcome screen", lambda: ws.evaluate("!!document.querySelector('.welcome')"))
        ws.click_text(".welcome-actions > button", "Setup")

        # The graph of each shipped flow, as the page draws it.
        for label in ("Commit → PR", "Review → Merge"):
            ws.click_text(".sidebar-row .sidebar-label", label)
            s.wait_for(f"the graph of {label}", lambda: ws.evaluate(
                "document.querySelector('input.flow-name').value") == label)
            faults = ws.evaluate(GRAPH_FAULTS)
            ws.screenshot(os.path.join(out_dir, f"graph-{label.split()[0].lower()}.png"))
            if faults:
                fail(f"{label}: " + "; ".join(faults))
        # The long title is cut, and kept whole as the box's tooltip.
        cut = ws.evaluate("Array.from(document.querySelectorAll('g.dag-node')).filter("
                          "g => g.querySelector('title')).map(g => ["
                          "g.querySelector('text.dag-title').textContent,"
                          "g.querySelector('title').textContent])")
        assert cut == [["Analyse for regressi…", "Analyse for regressions"]], cut

        # A step added from the bottom of the catalogue opens from its head.
        ws.click_text(".editor-col button", "Add a step")
        # The catalogue comes with the click's render: scroll once it is there.
        s.wait_for("the step catalogue", lambda: ws.evaluate(
            "!!document.querySelector('.cat-item:last-child')"))
        ws.evaluate("document.querySelector('.editor-col').scrollTop = 1e6")
        box = ws.evaluate("(function(){var e=document.querySelector('.cat-item:last-child');"
                          "var r=e.getBoundingClientRect();"
                          "return [e.querySelector('.cat-title').textContent,"
                          "r.x + r.width / 2, r.y + r.height / 2];})()")
        assert box[0] == "Run on a server", box
        assert ws.evaluate("document.querySelector('.editor-col').scrollTop") > 300, \
            "the catalogue is scrolled down"
        ws.click_at(box[1], box[2])
        s.wait_for("the new step's editor", lambda: ws.text(".editor-head > span") == "run_remote")
        assert_in_view(in_view(ws, ".editor-col", "document.querySelector('.editor-col > .editor')"),
                       "the new step's editor", whole=False)
        host = ("Array.from(document.querySelectorAll('.editor label.field'))"
                ".find(l => l.firstChild.textContent === 'Host *')")
        assert_in_view(in_view(ws, ".editor-col", host), "its Host field")
        ws.screenshot(os.path.join(out_dir, "step-added.png"))

        # The connection test pressed at the column's bottom edge: its answer
        # shows under the button, in view.
        test = find_text(".editor .field-row > button", "Test connection")
        box = ws.evaluate(f"(function(){{var col=document.querySelector('.editor-col'), b={test};"
                          "col.scrollTop += b.getBoundingClientRect().bottom -"
                          " (col.getBoundingClientRect().top + col.clientTop + col.clientHeight);"
                          "var r=b.getBoundingClientRect(); return [r.x + r.width / 2,"
                          " r.y + r.height / 2, r.bottom];})()")
        ws.click_at(box[0], box[1])
        s.wait_for("the answer", lambda: ws.text(".editor > .probe") == "No host set")
        assert_in_view(in_view(ws, ".editor-col", "document.querySelector('.editor > .probe')"),
                       "the connection test's answer")
        ws.screenshot(os.path.join(out_dir, "connection-answer.png"))
        ws.click_text(".topbar-right > button", "Done")

        # The folder's window, with a long flow of script steps.
        with open(os.path.join(s.data_dir, "flows.toml"), "w") as f:
            f.write(chores_flow())
        s.wait_for("the Welcome screen", lambda: ws.evaluate("!!document.querySelector('.welcome')"))
        ws.click(".repo-row", across=1 / 3)
        ws2 = s.open_page(f"{TITLE} — {FOLDER}", timeout=30)
        ws2.click_text(".sidebar-row .sidebar-label", "app", timeout=30)  # a clean one waits
        s.wait_for("the repository", lambda: ws2.text(".col-title") == "app", timeout=30)
        s.wait_for("the primary action", lambda: ws2.text(".col-head .btn-primary") == "Start run")
        assert ws2.evaluate("document.querySelectorAll('.node-card').length") == STEPS
        last = "document.querySelector('.node-card:last-child')"
        where = in_view(ws2, ".col-scroll", last)
        assert where["bottom"] < 0 and where["scrollTop"] == 0, \
            f"the last card starts below the fold: {where}"

        ws2.click(".col-head .btn-primary")
        s.wait_for("the last step to wait", lambda: ws2.evaluate(
            f"{last}.classList.contains('node-awaiting')"), timeout=60)
        assert ws2.evaluate("document.querySelectorAll('.node-card.node-awaiting').length") == 1
        assert_in_view(in_view(ws2, ".col-scroll", last), "the card that waits for approval")
        ws2.screenshot(os.path.join(out_dir, "waiting-card.png"))

        ws.close()
        ws2.close()
        print("e2e graph and scroll: ok; screenshots in", out_dir)


if __name__ == "__main__":
    main()
