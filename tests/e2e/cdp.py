"""What the browser-level tests share: a private session for the built
application (temporary HOME and XDG folders, a private X server or offscreen
rendering, a private D-Bus session, the DevTools port) and a minimal client
of the DevTools protocol over a raw WebSocket. Only the standard library.
"""

import base64
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

# Every fake gh hands its arguments to Debian's real gh through this first.
GH_GATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                       "gh_gate.sh")

TITLE = "Quenlith 0.1.15"


def fail(message):
    raise AssertionError(message)


def wait_for(what, fn, timeout=30.0, interval=0.1, process=None):
    """Polls fn until it returns something true, and returns that. Gives up
    early when `process` (the application) has ended."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            fail(f"the application ended (code {process.returncode}) while waiting for {what}")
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


def git(cwd, *args, env=None):
    """Runs git and returns its standard output; a failure fails the test."""
    done = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"git {' '.join(args)} in {cwd}: {done.stderr.strip()}")
    return done.stdout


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

    def text(self, selector):
        """The text of the first element matching selector, or None."""
        return self.evaluate(f"(function(){{var e=document.querySelector({json.dumps(selector)});"
                             "return e ? e.textContent : null;})()")

    def texts(self, selector):
        return self.evaluate(f"Array.from(document.querySelectorAll({json.dumps(selector)}))"
                             ".map(e => e.textContent)")

    def click_at(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                      clickCount=1)

    def click_text(self, selector, text, timeout=15):
        """A real click on the first element matching selector with this
        text, once the page shows one (a click before often opens what comes
        next)."""
        box = wait_for(f"{selector!r} reading {text!r}", lambda: self.evaluate(
            f"(function(){{var e=Array.from(document.querySelectorAll({json.dumps(selector)}))"
            f".find(e => e.textContent === {json.dumps(text)});"
            "if(!e) return null; e.scrollIntoView({block:'center'});"
            "var r=e.getBoundingClientRect(); return [r.x+r.width/2, r.y+r.height/2];})()"),
            timeout=timeout)
        self.click_at(box[0], box[1])

    def click(self, selector, across=0.5, timeout=15):
        """A real mouse click on the first element matching selector (scrolled
        into view first), `across` of the way along its width, once the page
        shows one: what a click waits for (the list after "Done", say) comes
        later on a busy machine."""
        box = wait_for(f"something to click at {selector!r}", lambda: self.evaluate(
            f"(function(){{var e=document.querySelector({json.dumps(selector)});"
            "if(!e) return null; e.scrollIntoView({block:'center'});"
            "var r=e.getBoundingClientRect();"
            f"return [r.x+r.width*{across}, r.y+r.height/2];}})()"), timeout=timeout)
        self.click_at(box[0], box[1])

    def screenshot(self, path):
        time.sleep(0.4)  # let the colour transitions of a theme switch finish
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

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


class Session:
    """A temporary world for one run of the application. Use as a context
    manager: prepare files under `dirs` and `data_dir`, call start(), and
    everything started or written is gone on leaving.

    dirs: home, data (XDG_DATA_HOME), cache, config, runtime, bin (first on
    PATH, for fake programs) and work (the application's working folder).
    """

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.dirs = {k: os.path.join(self.root, k) for k in (
            "home", "data", "cache", "config", "runtime", "bin", "work")}
        for d in self.dirs.values():
            os.makedirs(d)
        os.chmod(self.dirs["runtime"], 0o700)
        self.data_dir = os.path.join(self.dirs["data"], "quenlith")
        os.makedirs(self.data_dir)
        self.procs = []
        self.app = None
        self.xserver = None
        self.port = None
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT_"))}
        env.pop("DISPLAY", None)
        env.update(HOME=self.dirs["home"], XDG_DATA_HOME=self.dirs["data"],
                   XDG_CACHE_HOME=self.dirs["cache"], XDG_CONFIG_HOME=self.dirs["config"],
                   XDG_RUNTIME_DIR=self.dirs["runtime"],
                   PATH=self.dirs["bin"] + os.pathsep + env.get("PATH", ""),
                   QTWEBENGINE_DISABLE_SANDBOX="1")
        self.env = env

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def add_program(self, name, text):
        """A fake program, first on the application's PATH."""
        path = os.path.join(self.dirs["bin"], name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def isolate_git(self):
        """git, for the test and the application alike, reads only a config
        in the temporary HOME: a committer, and main as the first branch."""
        with open(os.path.join(self.dirs["home"], ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Tester\n\temail = tester@example.com\n"
                    "[init]\n\tdefaultBranch = main\n")
        self.env["GIT_CONFIG_NOSYSTEM"] = "1"

    def make_repo(self, path):
        """A repository at `path` with one commit on main (isolate_git first)."""
        os.makedirs(path)
        git(path, "init", "-q", env=self.env)
        with open(os.path.join(path, "README"), "w") as f:
            f.write(os.path.basename(path) + "\n")
        git(path, "add", "README", env=self.env)
        git(path, "commit", "-qm", "first", env=self.env)
        return path

    def write_data(self, name, value):
        """A settings file in the application's configuration folder."""
        with open(os.path.join(self.data_dir, name), "w") as f:
            json.dump(value, f, indent=2)

    def start(self, binary, log_path):
        self.port = free_port()
        self.env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{self.port}"
        self.xserver = start_x_server(self.env)
        if self.xserver:
            self.procs.append(self.xserver)
            self.env["QT_XCB_GL_INTEGRATION"] = "none"
        else:
            self.env.update(QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")
        log = open(log_path, "w")
        self.app = subprocess.Popen(["dbus-run-session", "--", binary], env=self.env,
                                    cwd=self.dirs["work"], stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        log.close()
        self.procs.append(self.app)

    def wait_for(self, what, fn, timeout=30.0, interval=0.1):
        return wait_for(what, fn, timeout=timeout, interval=interval, process=self.app)

    def open_page(self, title, timeout=60):
        """The DevTools connection to the window whose page has this title."""
        page = self.wait_for(f"the window {title!r}", lambda: page_titled(self.port, title),
                             timeout=timeout)
        return WebSocket(page["webSocketDebuggerUrl"])

    def xdotool(self, *args):
        """Runs xdotool against the session's X server; returns its output."""
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"xdotool {' '.join(args[:3])}: {done.stderr.strip()}")
        return done.stdout

    def focus_window(self, title):
        """Gives the keyboard to the native window with this title (there is
        no window manager to do it)."""
        if not self.xserver:
            fail("real keys need an X server (Xvfb)")
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
        self.xdotool("windowfocus", "--sync", window)

    def x_window_titles(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Quenlith"],
                             env=self.env, capture_output=True, text=True).stdout.split()
        titles = []
        for wid in out:
            name = subprocess.run(["xdotool", "getwindowname", wid], env=self.env,
                                  capture_output=True, text=True).stdout.strip()
            titles.append(name)
        return sorted(titles)

    def stop(self):
        # The application runs in a process group of its own (the bus daemon
        # and the web engine's helpers included); the X server is one process.
        for p in reversed(self.procs):
            if p.poll() is not None:
                continue
            stop = (lambda sig, p=p: os.killpg(p.pid, sig)) if p is self.app else (
                lambda sig, p=p: p.send_signal(sig))
            try:
                stop(signal.SIGTERM)
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop(signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        self.procs = []


class ModelServer:
    """A local model server on loopback: the model list, and the chat endpoint
    answering from `answers` (a reply per member name); a chat is told apart by
    the members its schema asks for. Every chat's body lands in `chats`."""

    def __init__(self, models, answers=None):
        self.chats = []
        answers = answers or {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, value):
                data = json.dumps(value).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/api/tags":
                    # Ollama names every model with its tag.
                    named = [m if ":" in m.rsplit("/", 1)[-1] else m + ":latest" for m in models]
                    self.reply(200, {"models": [{"name": m, "model": m} for m in named]})
                else:
                    self.reply(404, {"error": "not found"})

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                server.chats.append(body)
                required = body.get("format", {}).get("required", [])
                kind = next((k for k in answers if k in required), None)
                if self.path != "/api/chat" or kind is None:
                    self.reply(400, {"error": "unexpected request"})
                    return
                # What Ollama read of the prompt: a token a 4 bytes, at most
                # the window (a longer prompt loses its start).
                read = sum(len(m.get("content", "").encode()) for m in body.get("messages", []))
                window = body.get("options", {}).get("num_ctx") or 4096
                self.reply(200, {"model": models[-1], "done": True, "done_reason": "stop",
                                 "prompt_eval_count": min((read + 3) // 4, window),
                                 "message": {"role": "assistant",
                                             "content": json.dumps(answers[kind])}})

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
