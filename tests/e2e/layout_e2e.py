#!/usr/bin/env python3
"""The window's layout in a real web view: nothing clipped mid-word,
nothing overlapping, and a focus ring only for the keyboard.

A folder of ten repositories of every kind the sidebar words (long names,
a long branch, pull-request badges, ahead and behind, a listing error, many
changes), a third flow with a long name, and one run waiting for approval.
At 900 and 1280 px wide, in both themes, the Workspace, the Branches dialog
and Setup are measured: text that does not fit ends in an ellipsis and
carries its whole value as a tooltip, a repository's name keeps room before
its badges, no badge runs into the status word, and the detail pane keeps a
usable width. Screenshots of each land in OUTPUT_DIR.

usage: layout_e2e.py BINARY OUTPUT_DIR
"""

import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
from cdp import GH_GATE, TITLE, ModelServer, Session, fail, git

FOLDER = "projects"
MODEL = "tiny-coder:1b"
WAITING = "infra-config"
LONG_NAME = "Fernhill%20Platform%20-%20Shared%20Build%20Infrastructure%20and%20Tooling"
LONG_BRANCH = "feature/rewrite-the-getting-started-guide-for-first-time-contributors"
LONG_PATH = ("deploy/environments/production/eu-west-1/services/payments/"
             "config-overrides-for-the-blue-green-rollout.yaml")
THIRD_FLOW = "Nightly dependency upgrade and changelog refresh"

# Open pull requests by repository; "error" makes the listing fail.
PRS = {
    WAITING: [{"number": 41, "title": "Rotate the staging certificates"}],
    "api-gateway": [{"number": 7, "title": "Rate limits per client"},
                    {"number": 9, "title": "Drop the v1 routes"}],
    "mobile-app": "error",
}

FAKE_GH = '''#!{python}
import json, os, subprocess, sys
args = sys.argv[1:]
# Real gh takes the command line first; a line it refuses fails as there.
gate = subprocess.run([{gate!r}] + args, stdin=subprocess.DEVNULL)
if gate.returncode:
    sys.exit(gate.returncode)
prs = {prs!r}
repo = os.path.basename(os.getcwd())
if args[:1] == ["--version"]:
    print("gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)")
    print("https://github.com/cli/cli/releases/tag/v2.23.0")
elif args[:2] == ["auth", "status"]:
    # gh 2.23 reports the sign-in on standard error.
    sys.stderr.write("github.com\\n  \\u2713 Logged in to github.com as tester (GH_TOKEN)\\n")
elif args[:2] == ["pr", "list"] and "open" in args:
    listed = prs.get(repo, [])
    if listed == "error":
        sys.stderr.write("HTTP 502: the server had a bad day\\n")
        sys.exit(1)
    print(json.dumps([dict(p, url="https://github.com/o/%s/pull/%d" % (repo, p["number"]),
                           state="OPEN", headRefName="topic-%d" % p["number"],
                           changedFiles=2, additions=10, deletions=3, commits=[],
                           statusCheckRollup=[]) for p in listed]))
elif args[:2] == ["pr", "list"]:
    print("[]")
else:
    sys.stderr.write("no pull requests found for branch\\n")
    sys.exit(1)
'''

# The two shipped flows, a third with a long name and four more, so that the
# tabs are many, as (id, label, nodes);
# a node is (id, step, deps) or (id, step, deps, title).
FLOWS = [
    ("commit_and_pr", "Commit → PR", [
        ("preflight", "preflight", []), ("scan", "scan_changes", ["preflight"]),
        ("draft_commit", "draft_commit", ["scan"]), ("commit", "commit", ["draft_commit"]),
        ("draft_pr", "draft_pr", ["draft_commit"]), ("push", "push", ["commit"]),
        ("open_pr", "open_pr", ["push", "draft_pr"])]),
    ("review_and_merge", "Review → Merge", [
        ("preflight", "preflight", []), ("find_pr", "find_pr", ["preflight"]),
        ("pr_status", "pr_status", ["find_pr"]), ("pr_diff", "pr_diff", ["find_pr"]),
        ("analyse", "analyse", ["pr_diff"]), ("merge", "merge", ["pr_status", "analyse"]),
        ("sync", "sync", ["merge"])]),
    ("nightly", THIRD_FLOW, [
        ("preflight", "preflight", []),
        ("scan", "scan_changes", ["preflight"],
         "Scan the lock files for upgrades waiting since the last release")]),
] + [(f"chore_{n}", label, [("preflight", "preflight", [])])
     for n, label in enumerate(["Lint", "Deploy staging", "Tag a release", "Docs"])]


def flows_toml():
    def q(value):  # a TOML string or list of strings, as JSON writes them
        return json.dumps(value, ensure_ascii=False)

    out = []
    for flow_id, label, nodes in FLOWS:
        out.append(f"[[flow]]\nid = {q(flow_id)}\nlabel = {q(label)}\n")
        for node_id, step, deps, *title in nodes:
            out.append(f"[[flow.node]]\nid = {q(node_id)}\nstep = {q(step)}")
            if title:
                out.append(f"title = {q(title[0])}")
            if deps:
                out.append(f"deps = {q(deps)}")
            out.append("")
    return "\n".join(out)



def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_folder(s):
    """Ten repositories; returns the folder."""
    s.isolate_git()
    env = s.env
    folder = os.path.join(s.dirs["work"], FOLDER)
    bares = os.path.join(s.root, "bare")

    def repo(name, files=("README.md",)):
        path = os.path.join(folder, name)
        os.makedirs(path)
        git(path, "init", "-q", env=env)
        for f in files:
            write(os.path.join(path, f), name + "\n")
        git(path, "add", ".", env=env)
        git(path, "commit", "-qm", "first", env=env)
        return path

    def with_origin(path, fetch_url=None):
        bare = os.path.join(bares, os.path.basename(path) + ".git")
        git(s.root, "init", "-q", "--bare", bare, env=env)
        git(path, "remote", "add", "origin", bare, env=env)
        git(path, "push", "-q", "-u", "origin", "HEAD", env=env)
        git(path, "remote", "set-head", "origin", "main", env=env)
        if fetch_url:
            git(path, "remote", "set-url", "origin", fetch_url, env=env)
            git(path, "remote", "set-url", "--push", "origin", bare, env=env)
        return bare

    def github(name):
        return f"https://github.com/o/{name}.git"

    # Waits for approval in the run below; one open pull request.
    p = repo(WAITING)
    with_origin(p, github(WAITING))
    write(os.path.join(p, LONG_PATH), "replicas: 3\n")

    p = repo("api-gateway")
    with_origin(p, github("api-gateway"))

    p = repo("web-frontend", ("package.json", "src/app.ts", "src/routes.ts"))
    for f in ("package.json", "src/app.ts", "src/routes.ts"):
        write(os.path.join(p, f), "changed\n")

    repo(LONG_NAME)

    # A long branch two commits ahead of its upstream, many long branches.
    p = repo("docs")
    with_origin(p)
    git(p, "checkout", "-q", "-b", LONG_BRANCH, "--track", "origin/main", env=env)
    for i in range(2):
        write(os.path.join(p, f"guide-{i}.md"), "step\n")
        git(p, "add", ".", env=env)
        git(p, "commit", "-qm", f"guide {i}", env=env)
    for b in ("release/2024.11-hotfix-for-the-search-index-rebuild",
              "spike/try-the-new-static-site-generator-on-the-api-reference"):
        git(p, "branch", b, env=env)

    # Three commits behind its upstream.
    p = repo("tools")
    bare = with_origin(p)
    other = os.path.join(s.root, "tools-clone")
    git(s.root, "clone", "-q", bare, other, env=env)
    for i in range(3):
        write(os.path.join(other, f"t{i}"), "x\n")
        git(other, "add", ".", env=env)
        git(other, "commit", "-qm", f"t{i}", env=env)
    git(other, "push", "-q", "origin", "HEAD", env=env)
    git(p, "fetch", "-q", env=env)

    p = repo("mobile-app")
    with_origin(p, github("mobile-app"))

    p = repo("data-pipeline", [f"jobs/job_{i}.py" for i in range(12)])
    for i in range(12):
        write(os.path.join(p, f"jobs/job_{i}.py"), "changed\n")

    repo("billing")
    repo("legacy-monolith")
    return folder


# Text that does not fit must end in an ellipsis and carry its whole value as
# a tooltip: on itself, on the row around it (a path that ends in the name)
# or on the part that is cut (the branch of "⑂ branch ↑2").
CLIPPED_JS = r'''
(function(selectors) {
  const out = [];
  for (const sel of selectors) {
    for (const e of document.querySelectorAll(sel)) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (e.scrollWidth <= e.clientWidth + 1) continue;
      const text = (e.tagName === 'INPUT' ? e.value : e.textContent).trim();
      const cs = getComputedStyle(e);
      const holder = e.closest('[title]');
      const tips = [holder, ...e.querySelectorAll('[title]')]
          .filter(t => t).map(t => t.getAttribute('title')).filter(t => t);
      if (cs.textOverflow !== 'ellipsis')
        out.push(sel + ' "' + text + '" is cut without an ellipsis');
      if (!tips.some(t => t.includes(text) || text.includes(t)))
        out.push(sel + ' "' + text + '" is cut and its tooltips are ' + JSON.stringify(tips));
    }
  }
  return out;
})
'''

# Boxes that must not overlap: in every sidebar row the name and its badges
# against the status words, the name keeping room before its badges; in the
# graph column's head the title against the buttons; the flow tabs against
# each other, and each tab's × against its label. Every box stays inside its
# column.
OVERLAP_JS = r'''
(function() {
  const out = [];
  const box = e => e.getBoundingClientRect();
  const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
                         a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
  for (const row of document.querySelectorAll('.sidebar-row')) {
    const name = (row.querySelector('.sidebar-label') || {}).textContent;
    const left = Array.from(row.querySelectorAll(
        '.sidebar-label, .pr-count-badge, .sidebar-branch'));
    const right = Array.from(row.querySelectorAll(
        ':scope > .sidebar-note, :scope > .sidebar-detail, :scope > .sidebar-clean'));
    for (const a of left) for (const b of right)
      if (meet(box(a), box(b)))
        out.push('sidebar row ' + name + ': "' + a.textContent + '" overlaps "' +
                 b.textContent + '"');
    for (const e of [...left, ...right])
      if (!inside(box(e), box(row)))
        out.push('sidebar row ' + name + ': "' + e.textContent + '" leaves its row');
    const label = row.querySelector('.sidebar-label');
    const badge = row.querySelector('.pr-count-badge');
    if (label && badge && box(badge).top < box(label).bottom &&
        label.scrollWidth > label.clientWidth + 1)
      out.push('sidebar row ' + name + ': the name is cut to ' + label.clientWidth +
               'px beside its badge');
  }
  for (const head of document.querySelectorAll('.col-head')) {
    const col = head.parentElement;
    const title = head.querySelector('.col-title, .flow-name');
    for (const b of head.querySelectorAll(':scope > button, :scope > .btn')) {
      if (title && meet(box(title), box(b)))
        out.push('column head: "' + b.textContent + '" overlaps the title');
      if (!inside(box(b), box(col)))
        out.push('column head: "' + b.textContent + '" leaves its column');
    }
    if (title && title.tagName === 'INPUT' && title.clientWidth < 120)
      out.push('the flow name field is ' + title.clientWidth + 'px wide');
  }
  const tabs = Array.from(document.querySelectorAll('.flow-tab, .flow-tab-hidden-count'));
  for (let i = 0; i + 1 < tabs.length; ++i)
    if (meet(box(tabs[i]), box(tabs[i + 1])))
      out.push('flow tabs ' + i + ' and ' + (i + 1) + ' overlap');
  // The ×, shown or not, takes clicks where it lies: never on the label.
  for (const tab of document.querySelectorAll('.flow-tab')) {
    const label = tab.querySelector('.flow-tab-main');
    const hide = tab.querySelector('.flow-tab-hide');
    if (meet(box(label), box(hide)))
      out.push('flow tab "' + label.textContent + '": the × lies over its label');
    if (label.clientWidth - 20 < 40)
      out.push('flow tab "' + label.textContent + '" shows ' + (label.clientWidth - 20) +
               'px of its label');
  }
  return out;
})()
'''

CLIPPABLE = [".topbar-path", ".sidebar-path", ".sidebar-label", ".sidebar-branch",
             ".col-title", ".col-sub", ".flow-tab-main", ".hidden-flow-label", ".node-title",
             ".node-summary", ".pr-title", ".diff-file-path", ".branch-name", ".flow-name",
             ".detail-title", ".footer-link"]


def set_width(ws, width):
    ws.call("Emulation.setDeviceMetricsOverride", width=width, height=820,
            deviceScaleFactor=1, mobile=False)
    ws.evaluate("new Promise(r => requestAnimationFrame(() => r(1)))")


def set_theme(s, ws, light):
    if (ws.evaluate("document.body.className") == "light") != light:
        ws.click(".topbar-right .btn:last-child")
        s.wait_for("the theme", lambda: (
            ws.evaluate("document.body.className") == "light") == light)


def pick_repo(s, ws, name):
    ws.evaluate("Array.from(document.querySelectorAll('.sidebar-row')).find(r =>"
                f" r.querySelector('.sidebar-label').textContent == {json.dumps(name)}).click()")
    s.wait_for(name, lambda: ws.text(".col-title") == name)


def problems(ws, where):
    found = ws.evaluate(CLIPPED_JS + "(" + json.dumps(CLIPPABLE) + ")")
    found += ws.evaluate(OVERLAP_JS)
    return [f"{where}: {p}" for p in found]


def check_focus_ring(s, ws, title):
    """A mouse click leaves no ring; Tab shows one in the theme's green."""
    ring = ("(function(){var e=document.activeElement, cs=getComputedStyle(e);"
            "return [e.tagName, e.className, cs.outlineStyle, cs.outlineColor,"
            " e.matches(':focus-visible')];})()")
    green = ws.evaluate("(function(){var d=document.createElement('i');"
                        "d.style.color='var(--green)';document.body.appendChild(d);"
                        "var c=getComputedStyle(d).color;d.remove();return c;})()")
    out = []
    # A flow tab (twice, back to the first), Branches, the model button.
    for sel in (".flow-tab:not(.flow-tab-on) .flow-tab-main", ".col-head .btn-ghost",
                ".topbar-right .btn:nth-child(2)", ".flow-tab:not(.flow-tab-on) .flow-tab-main"):
        ws.click(sel)
        tag, cls, style, _, visible = ws.evaluate(ring)
        if tag == "BUTTON" and style != "none":
            out.append(f"a mouse click on {cls!r} leaves a {style} focus ring")
        ws.evaluate("document.querySelectorAll('.modal-backdrop').forEach(b => b.click())")
    if not s.xserver:
        return out
    s.focus_window(title)
    ws.click(".topbar-brand")  # nothing focused: Tab starts at the top bar's buttons
    for _ in range(3):
        s.xdotool("key", "Tab")
        tag, cls, style, color, visible = s.wait_for(
            "a focused control", lambda: (lambda r: r if r[0] != "BODY" else None)(
                ws.evaluate(ring)), timeout=5)
        if not visible or style == "none" or color != green:
            out.append(f"Tab to {cls!r}: ring {style} {color}, focus-visible {visible},"
                       f" want {green}")
    return out


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    model = ModelServer([MODEL])
    found = []
    try:
        with Session("qn-e2e-layout-") as s:
            folder = make_folder(s)
            s.add_program("gh", FAKE_GH.format(python=sys.executable, gate=GH_GATE, prs=PRS))
            s.add_program("gsettings", "#!/bin/sh\necho \"'prefer-dark'\"\n")
            s.write_data("repos.json", {"recent": [folder]})
            s.write_data("settings.json", {
                "kind": "Ollama", "ollama_url": model.url, "ollama_model": MODEL,
                "ollama_num_ctx": 4096, "deepseek_url": "https://api.deepseek.com/v1",
                "deepseek_model": "deepseek-chat"})
            write(os.path.join(s.data_dir, "flows.toml"), flows_toml())
            s.start(binary, os.path.join(out_dir, "layout-app.log"))

            ws = s.open_page(TITLE)
            s.wait_for("the recent folder", lambda: ws.text(".repo-row .repo-label") == FOLDER)
            ws.click(".repo-row", across=1 / 3)
            title = f"{TITLE} — {FOLDER}"
            ws2 = s.open_page(title, timeout=30)
            # Rows show git's facts before the forge answers: the round is over
            # (and its automatic selection made) once the re-check is offered.
            s.wait_for("every repository probed", lambda: ws2.evaluate(
                "document.querySelectorAll('.sidebar-row').length == 10 &&"
                " !document.querySelector('.sidebar-row .sidebar-clean') &&"
                " !document.querySelector('.sidebar-switch.spinning')"), timeout=90)

            # A run of the commit flow waits at "Scan changes" with the diff.
            pick_repo(s, ws2, WAITING)
            s.wait_for("the primary action", lambda: ws2.text(".col-head .btn-primary")
                       == "Commit 1 file")
            ws2.click(".col-head .btn-primary")
            s.wait_for("the scan's approval", lambda: ws2.evaluate(
                "!!document.querySelector('.approval .diff-file-path')"), timeout=60)
            s.wait_for("the sidebar's word", lambda: "needs you" in ws2.texts(
                ".sidebar-row-on .sidebar-note"))

            for width in (900, 1280):
                set_width(ws2, width)
                for light in (False, True):
                    theme = "light" if light else "dark"
                    set_theme(s, ws2, light)
                    shot = lambda name: ws2.screenshot(
                        os.path.join(out_dir, f"layout-{name}-{width}-{theme}.png"))
                    shot("workspace")
                    found += problems(ws2, f"workspace at {width}px, {theme}")
                    if width == 900:
                        cols = ws2.evaluate(
                            "['.sidebar', '.graph-col', '.detail-col'].map(s =>"
                            " document.querySelector(s).getBoundingClientRect().width)")
                        if cols[2] < 400:
                            found.append(f"at 900px the columns are {cols}: the detail pane"
                                         " is too narrow")

                    # Branches of the repository on the long branch.
                    pick_repo(s, ws2, "docs")
                    ws2.click(".col-head .btn-ghost")
                    s.wait_for("the branches", lambda: len(ws2.texts(".branch-name")) >= 3,
                               timeout=30)
                    shot("branches")
                    found += problems(ws2, f"branches at {width}px, {theme}")
                    ws2.click(".modal-close")
                    pick_repo(s, ws2, WAITING)

                    # Setup, with the third flow selected.
                    ws2.click(".topbar-right .btn")
                    s.wait_for("Setup", lambda: ws2.evaluate(
                        "!!document.querySelector('.flow-name')"))
                    ws2.evaluate("Array.from(document.querySelectorAll('.sidebar-row')).find("
                                 f"r => r.textContent.includes({THIRD_FLOW!r})).click()")
                    s.wait_for("the third flow", lambda: ws2.evaluate(
                        "document.querySelector('.flow-name').value") == THIRD_FLOW)
                    ws2.evaluate("document.querySelector('.dag-node').dispatchEvent("
                                 "new MouseEvent('click', {bubbles: true}))")
                    shot("setup")
                    found += problems(ws2, f"setup at {width}px, {theme}")
                    ws2.click(".topbar-right .btn-primary")
                    s.wait_for("the Workspace", lambda: ws2.evaluate(
                        "!!document.querySelector('.sidebar-row .sidebar-label')"))
                    s.wait_for(WAITING, lambda: ws2.text(".col-title") == WAITING)

            for light in (False, True):
                set_theme(s, ws2, light)
                found += check_focus_ring(s, ws2, title)
            ws.close()
            ws2.close()
    finally:
        model.close()
    if found:
        fail("layout problems:\n  " + "\n  ".join(found))
    print("e2e layout: ok; screenshots in", out_dir)


if __name__ == "__main__":
    main()
