#!/usr/bin/env python3
"""Drives the built application in a real web view over the DevTools port.

Runs the binary under a private X server (or offscreen when there is none)
in a private D-Bus session, with a temporary HOME and XDG folders, a fake
gsettings that answers the theme from a file, and a repos.json that
remembers one folder of repositories. Only the standard library is used.

usage: shell_e2e.py BINARY OUTPUT_DIR
"""

import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TITLE = "Quenlith 0.1.15"
FOLDER = "projects"


def fail(message):
    raise AssertionError(message)


APP = None  # the application's process, once started


def wait_for(what, fn, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if APP is not None and APP.poll() is not None:
            fail(f"the application ended (code {APP.returncode}) while waiting for {what}")
        try:
            last = fn()
            if last:
                return last
        except (OSError, ConnectionError, ValueError):
            pass
        time.sleep(interval)
    fail(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- a minimal WebSocket client (RFC 6455, text frames, client masking) ----

class WebSocket:
    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("websocket handshake: connection closed")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            fail(f"websocket handshake refused: {head!r}")
        self.next_id = 0

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                fail("websocket closed")
            data += chunk
        return data

    def send_text(self, text):
        payload = text.encode()
        header = bytes([0x81])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def recv_text(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            payload = self._recv_exact(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                fail("websocket closed by the page")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.send_text(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.recv_text())
            if reply.get("id") == my_id:
                if "error" in reply:
                    fail(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            fail(f"evaluate {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        self.sock.close()


def targets(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", "/json/list")
    pages = json.loads(conn.getresponse().read())
    conn.close()
    return [t for t in pages if t.get("type") == "page"]


def page_titled(port, title):
    return next((t for t in targets(port) if t.get("title") == title), None)


def x_window_titles(env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Quenlith"],
                         env=env, capture_output=True, text=True).stdout.split()
    titles = []
    for wid in out:
        name = subprocess.run(["xdotool", "getwindowname", wid], env=env,
                              capture_output=True, text=True).stdout.strip()
        titles.append(name)
    return sorted(titles)


def git(cwd, *args):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)


def make_folder_of_repos(root):
    folder = os.path.join(root, FOLDER)
    for name in ("alpha", "beta"):
        repo = os.path.join(folder, name)
        os.makedirs(repo)
        git(repo, "init", "-q", "-b", "main")
        with open(os.path.join(repo, "README"), "w") as f:
            f.write(name + "\n")
        git(repo, "add", "README")
        git(repo, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "first")
    # One uncommitted file: the Workspace selects beta on its own.
    with open(os.path.join(folder, "beta", "notes.txt"), "w") as f:
        f.write("draft\n")
    return folder


def start_x_server(env):
    if not shutil.which("Xvfb"):
        return None
    for display in range(91, 140):
        if os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1400x1000x24", "-nolisten",
                                 "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                env["DISPLAY"] = f":{display}"
                return proc
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return None


def screenshot(ws, path):
    time.sleep(0.4)  # let the colour transitions of a theme switch finish
    data = ws.call("Page.captureScreenshot", format="png")["data"]
    with open(path, "wb") as f:
        f.write(base64.b64decode(data))


def body_class(ws):
    return ws.evaluate("document.body.className")


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    root = tempfile.mkdtemp(prefix="qn-e2e-")
    procs = []
    try:
        dirs = {k: os.path.join(root, k) for k in ("home", "data", "cache", "config", "runtime",
                                                   "bin", "work")}
        for d in dirs.values():
            os.makedirs(d)
        os.chmod(dirs["runtime"], 0o700)

        # The theme answer the application reads (no desktop portal in a
        # private bus, so it asks gsettings).
        theme_file = os.path.join(root, "theme")
        with open(theme_file, "w") as f:
            f.write("'prefer-dark'\n")
        fake = os.path.join(dirs["bin"], "gsettings")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\ncat '{theme_file}'\n")
        os.chmod(fake, 0o755)

        folder = make_folder_of_repos(dirs["work"])
        os.makedirs(os.path.join(dirs["data"], "quenlith"))
        with open(os.path.join(dirs["data"], "quenlith", "repos.json"), "w") as f:
            json.dump({"recent": [folder]}, f, indent=2)

        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT_"))}
        env.pop("DISPLAY", None)
        env.update(HOME=dirs["home"], XDG_DATA_HOME=dirs["data"], XDG_CACHE_HOME=dirs["cache"],
                   XDG_CONFIG_HOME=dirs["config"], XDG_RUNTIME_DIR=dirs["runtime"],
                   PATH=dirs["bin"] + os.pathsep + env.get("PATH", ""),
                   QTWEBENGINE_DISABLE_SANDBOX="1",
                   QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}")
        xserver = start_x_server(env)
        if xserver:
            procs.append(xserver)
            env["QT_XCB_GL_INTEGRATION"] = "none"
        else:
            env.update(QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")

        log = open(os.path.join(out_dir, "app.log"), "w")
        app = subprocess.Popen(["dbus-run-session", "--", binary], env=env, cwd=dirs["work"],
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(app)
        global APP
        APP = app

        # The first window: its title, and the page's, once it has rendered.
        page = wait_for("the Welcome window", lambda: page_titled(port, TITLE), timeout=60)
        ws = WebSocket(page["webSocketDebuggerUrl"])
        wait_for("the Welcome screen", lambda: ws.evaluate(
            "!!document.querySelector('.welcome .repo-row')"))

        # The stylesheet went in once; injecting it again adds nothing.
        assert ws.evaluate("document.querySelectorAll('#qn-css').length") == 1
        css = ws.evaluate("document.getElementById('qn-css').textContent")
        assert len(css) > 1000, "the stylesheet is in the page"
        again = ("if(!document.getElementById('qn-css')){var s=document.createElement('style');"
                 "s.id='qn-css';s.textContent=" + json.dumps(css) +
                 ";document.head.appendChild(s);}")
        ws.evaluate(again)
        assert ws.evaluate("document.querySelectorAll('#qn-css').length") == 1

        # Dark at start (the system said so), then the system turns light.
        assert body_class(ws) == "", f"dark body class, got {body_class(ws)!r}"
        assert ws.evaluate("document.querySelector('.welcome-actions .btn-ghost').textContent") == "Light"
        screenshot(ws, os.path.join(out_dir, "welcome-dark.png"))
        with open(theme_file, "w") as f:
            f.write("'default'\n")
        wait_for("the light theme", lambda: body_class(ws) == "light", timeout=10)
        wait_for("the theme button's label", lambda: ws.evaluate(
            "document.querySelector('.welcome-actions .btn-ghost').textContent") == "Dark")
        screenshot(ws, os.path.join(out_dir, "welcome-light.png"))

        # The recent entry, clicked, opens the folder in a second window.
        assert ws.evaluate("document.querySelector('.repo-row .repo-label').textContent") == FOLDER
        box = ws.evaluate("(function(){var r=document.querySelector('.repo-row')"
                          ".getBoundingClientRect();return [r.x+r.width/3, r.y+r.height/2];})()")
        for kind in ("mousePressed", "mouseReleased"):
            ws.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                    clickCount=1)
        second_title = f"{TITLE} — {FOLDER}"
        second = wait_for("the folder's window", lambda: page_titled(port, second_title), timeout=30)
        ws2 = WebSocket(second["webSocketDebuggerUrl"])
        wait_for("the Workspace's sidebar rows", lambda: ws2.evaluate(
            "Array.from(document.querySelectorAll('.sidebar-row .sidebar-label'))"
            ".map(e => e.textContent).join(',')") == "alpha,beta")
        assert ws2.evaluate("document.querySelectorAll('#qn-css').length") == 1
        assert ws2.evaluate("document.querySelector('.topbar-path').textContent") == folder
        screenshot(ws2, os.path.join(out_dir, "folder-window.png"))

        # Once both are probed the uncommitted one is selected and its flow shown.
        wait_for("the automatic selection", lambda: ws2.evaluate(
            "(document.querySelector('.col-title') || {}).textContent || ''") == "beta",
            timeout=60)
        wait_for("the primary action", lambda: ws2.evaluate(
            "document.querySelector('.col-head .btn-primary').textContent") == "Commit 1 file")
        tabs = ws2.evaluate("Array.from(document.querySelectorAll('.flow-tab-main'))"
                            ".map(e => e.textContent).join(',')")
        assert tabs == "Commit → PR,Review → Merge", tabs
        assert ws2.evaluate("document.querySelectorAll('.node-card').length") > 0
        screenshot(ws2, os.path.join(out_dir, "workspace.png"))

        # The first window stays on the Welcome screen with its title.
        assert page_titled(port, TITLE) is not None
        assert ws.evaluate("!!document.querySelector('.welcome')")
        with open(os.path.join(dirs["data"], "quenlith", "repos.json")) as f:
            assert json.load(f) == {"recent": [folder]}

        if xserver:
            titles = wait_for("both native windows", lambda: (
                lambda t: t if len(t) == 2 else None)(x_window_titles(env)), timeout=10)
            assert titles == [TITLE, second_title], titles

        ws.close()
        ws2.close()
        print("e2e: ok; screenshots in", out_dir)
    finally:
        # The application runs in a process group of its own (the bus daemon
        # and the web engine's helpers included); the X server is one process.
        for p in reversed(procs):
            if p.poll() is not None:
                continue
            stop = (lambda sig, p=p: os.killpg(p.pid, sig)) if p is APP else (
                lambda sig, p=p: p.send_signal(sig))
            try:
                stop(signal.SIGTERM)
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop(signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
