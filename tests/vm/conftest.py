"""What the real-kernel tests share: HTTP and WebSocket clients for a guest's
forwarded port, and the machines' images and results under build/vm/."""

import base64
import http.client
import importlib.util
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from vm import IMAGES, REPO  # noqa: E402

LOG_LINE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def executable(arch):
    """The build of each architecture that the boards run."""
    path = REPO / "build" / arch / "cindra"
    override = os.environ.get(f"CINDRA_{arch.upper()}_BIN")
    return pathlib.Path(override) if override else path


def get(port, target, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_answering(port, target="/devices", timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(port, target, timeout=10)
        except (OSError, http.client.HTTPException):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def _system_tests():
    """tests/system/conftest.py, for its WebSocket client."""
    path = REPO / "tests" / "system" / "conftest.py"
    found = importlib.util.spec_from_file_location("cindra_system_tests", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Stream(_system_tests().WebSocket):
    """The dashboard's stream through the forwarded port: one sample a second."""

    def __init__(self, port, timeout=30, target="/ws"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                           f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        self.buffer = b""
        self.head = self._read_head()
        assert self.head.startswith(b"HTTP/1.1 101 "), self.head

    def sample(self):
        return json.loads(self.message()[0])

    def until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            sample = self.sample()
            if predicate(sample):
                return sample
        raise AssertionError(f"no sample with {what} in {timeout} s; last: {sample}")


def result_file(machine, name):
    """A file kept beside the image for the note: what the real tools printed."""
    return IMAGES / f"{machine.kind}-{machine.arch}" / name


class PageWatch:
    """A script of tests/vm that drives Chromium on the host against a
    guest: every line it prints lands in `seen` with the monotonic time it
    came; `send` gives it a line on its standard input; `close` says "quit"
    and waits for it (at most 30 s, then it is killed)."""

    def __init__(self, script, env):
        self.process = subprocess.Popen(["node", str(REPO / "tests" / "vm" / script)], cwd=REPO,
                                        env={**os.environ, **env}, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.seen.append((time.monotonic(), line.strip()))

    def poll(self):
        return self.process.poll()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is not None:
            return
        try:
            self.send("quit")
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
