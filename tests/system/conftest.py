"""The real cindra executable in a network namespace of its own per test.

Each test gets a fresh namespace (so port 6969 is its own), interfaces of
chosen names made with veth pairs, fixture HOST_PROC/HOST_SYS trees, and fake
`iw` and `xdg-open` programs first on PATH. The test process itself enters the
namespace, so plain sockets reach the server on 127.0.0.1.
"""

import ctypes
import http.client
import itertools
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "fixtures"
# The /proc and /sys trees that stand in for the machine, shared with the
# unit and browser tests; each run works on a copy.
HOST = FIXTURES / "host"
BIN = os.environ.get("CINDRA_BIN", str(REPO / "build" / "release" / "cindra"))
EMULATOR = os.environ.get("CINDRA_EMULATOR", "")
# Set by the test command for the AddressSanitizer and ThreadSanitizer builds.
SANITIZED = bool(os.environ.get("CINDRA_SANITIZED"))
# Emulated and sanitized executables start and answer more slowly.
SLOW = 4.0 if EMULATOR else 2.0 if SANITIZED else 1.0
# The waits for an event below end as soon as it comes; their deadlines
# also allow for a machine whose cores are busy with other suites.
PATIENCE = 3.0
# How long the service under test waits for each reading of the machine:
# under a second, so that the samples still go out once a second.
BUSY_READING_BUDGET = "900"
PORT = 6969

LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_counter = itertools.count()


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Namespace:
    """A network namespace that the test process lives in while it is open."""

    def __init__(self):
        self.name = f"cindra-{os.getpid()}-{next(_counter)}"

    def __enter__(self):
        run("ip", "netns", "add", self.name)
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        run("ip", "link", "set", "lo", "up")
        return self

    def add_pair(self, first, second):
        """Two interfaces named `first` and `second`, in that index order."""
        # The peer of a veth pair gets the lower index.
        run("ip", "link", "add", second, "type", "veth", "peer", "name", first)

    def __exit__(self, *exc):
        _setns(self._home)
        os.close(self._home)
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class FakeTools:
    """Fake `iw` and `xdg-open` in a folder of their own.

    iw answers from files: dev.out / dev.exit for `iw dev`, and
    station-NAME.out / station-NAME.exit for `iw dev NAME station dump`.
    Every call is appended to calls.log; xdg-open appends the time (monotonic
    clock) and its argument to opened.log.
    """

    def __init__(self, root: pathlib.Path, iw=True):
        self.dir = root / "bin"
        self.state = root / "tools"
        self.dir.mkdir(parents=True)
        self.state.mkdir(parents=True)
        if iw:
            self._script("iw", f"""
state='{self.state}'
printf '%s\\n' "$*" >> "$state/calls.log"
if [ "$#" -eq 1 ] && [ "$1" = dev ]; then base=dev
elif [ "$#" -eq 4 ] && [ "$1" = dev ] && [ "$3" = station ] && [ "$4" = dump ]; then base="station-$2"
else echo "fake iw: unexpected arguments: $*" >&2; exit 64
fi
[ -f "$state/$base.out" ] && cat "$state/$base.out"
[ -f "$state/$base.exit" ] && exit "$(cat "$state/$base.exit")"
[ -f "$state/$base.out" ] || exit 237
exit 0
""")
        # The time on the monotonic clock, the tests' own (time.monotonic).
        self._script("xdg-open", f"""
now=$(/usr/bin/python3 -c 'import time; print(time.monotonic())')
printf '%s %s\\n' "$now" "$*" >> '{self.state}/opened.log'
""")

    def _script(self, name, body):
        path = self.dir / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)

    def iw_script(self, body):
        """Makes the fake iw run `body` (sh) instead of answering from files.
        It still appends every call to calls.log, and its own process id to
        pids.log; `$state` is the folder of both, and the arguments are the
        script's own."""
        self._script("iw", f"""
state='{self.state}'
printf '%s\\n' "$*" >> "$state/calls.log"
echo $$ >> "$state/pids.log"
""" + body)

    def pids(self):
        """The process ids that the fake iw (or what it started) wrote to
        pids.log."""
        path = self.state / "pids.log"
        return [int(p) for p in path.read_text().split()] if path.exists() else []

    def iw_dev(self, output, status=0):
        (self.state / "dev.out").write_text(output)
        (self.state / "dev.exit").write_text(str(status))

    def station_dump(self, dev, output, status=0):
        (self.state / f"station-{dev}.out").write_text(output)
        (self.state / f"station-{dev}.exit").write_text(str(status))

    def calls(self):
        path = self.state / "calls.log"
        return path.read_text().splitlines() if path.exists() else []

    def opened(self):
        path = self.state / "opened.log"
        return path.read_text().splitlines() if path.exists() else []


def _copy_pty(master, sink):
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        sink.write(data)
        sink.flush()
    os.close(master)


class Cindra:
    """One run of the real executable."""

    def __init__(self, root: pathlib.Path, tools: FakeTools, args=(), env=None,
                 proc=None, sys=None, terminal=False, preexec=None):
        self.root = root
        self.tools = tools
        self.args = list(args)
        self.env = dict(env or {})
        # Copies, so that a test can move the counters while cindra runs.
        self.proc_root = root / "proc"
        self.sys_root = root / "sys"
        if not self.proc_root.exists():
            shutil.copytree(proc or HOST / "proc", self.proc_root)
        if not self.sys_root.exists():
            shutil.copytree(sys or HOST / "sys", self.sys_root)
        self.process = None
        self.terminal = terminal
        self.preexec = preexec
        self.out_path = root / "stdout.log"
        self.err_path = root / "stderr.log"

    def start(self, wait=True):
        env = {
            "PATH": f"{self.tools.dir}:/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.root),
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "HOST_PROC": str(self.proc_root),
            "HOST_SYS": str(self.sys_root),
            # The suites side by side on busy cores may take more than the
            # service's own 200 ms to read a fixture file; the tests of that
            # wait set it back (BUSY_READING_BUDGET).
            "CINDRA_READING_BUDGET": BUSY_READING_BUDGET,
        }
        env.update(self.env)
        command = ([EMULATOR] if EMULATOR else []) + [BIN] + self.args
        # When it was started, on the monotonic clock (as the fake
        # xdg-open's times).
        self.started_at = time.monotonic()
        stdout = open(self.out_path, "wb")
        if self.terminal:
            # Standard output on a pseudo-terminal; a thread copies it to the file.
            import pty
            import threading
            master, slave = pty.openpty()
            copier = threading.Thread(target=_copy_pty, args=(master, stdout), daemon=True)
            stdout = slave
        self.process = subprocess.Popen(
            command, env=env, stdin=subprocess.DEVNULL,
            stdout=stdout, stderr=open(self.err_path, "wb"),
            cwd=self.root, preexec_fn=self.preexec)
        if self.terminal:
            os.close(slave)
            copier.start()
        if wait:
            self.wait_listening()
            self.wait_started()
        return self

    def wait_started(self, timeout=15.0):
        """Until the start-up lines are out: the service listens before
        discovery has finished (`iw` may be slow), and its log has a writer
        of its own. Gives up quietly at the deadline (a test about start-up
        itself checks its lines)."""
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline and self.process.poll() is None:
            messages = self.log_messages()
            if (any(m.startswith(("Detected WiFi interfaces:", "Error detecting WiFi interfaces:"))
                    for m in messages)
                    and any(m.startswith("Cindra listening on ") for m in messages)):
                return
            time.sleep(0.02)

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout * SLOW * PATIENCE
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"cindra exited with {self.process.returncode}:\n{self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("cindra is not listening:\n" + self.stderr())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def check_sanitizers(self):
        """Fails the test when a sanitizer build reported anything."""
        err = self.stderr()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                       "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"):
            assert marker not in err, err

    def stdout(self):
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "replace")

    def stdout_lines(self):
        return self.stdout().replace("\r\n", "\n").splitlines()

    def access_lines(self):
        return [l for l in self.stdout_lines() if l.startswith("[CINDRA] ")]

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout * SLOW * PATIENCE
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()

    def log_messages(self):
        """The messages of the program's own log lines, prefix checked and cut."""
        messages = []
        for line in self.stderr().splitlines():
            m = re.match(LOG_PREFIX + "(.*)$", line)
            if m:
                messages.append(m.group(1))
        return messages

    def wait_for_log(self, message, timeout=5.0):
        deadline = time.monotonic() + timeout * SLOW * PATIENCE
        while time.monotonic() < deadline:
            if message in self.log_messages():
                return
            time.sleep(0.05)
        raise AssertionError(f"no log line {message!r} in:\n{self.stderr()}")

    def history(self):
        """The kept samples that GET /history lists, parsed."""
        status, _, body = self.get("/history")
        assert status == 200
        return json.loads(body)

    def wait_for_samples(self, count=1, timeout=10.0):
        """Waits until the sampler has published `count` samples."""
        assert self.wait_for(lambda: len(self.history()) >= count, timeout), self.stderr()

    def request(self, method, target, headers=None, body=None):
        """One request on a fresh connection: (status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10 * SLOW)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def get(self, target, headers=None):
        return self.request("GET", target, headers)


def keep_time():
    """Lets the calling thread (a test's writer of moving counters) run when
    it is due, whatever else the machine runs: the highest nice value (not
    real-time scheduling, which a container may give only a sliver of
    time)."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
    except OSError:
        pass


def write_atomically(path, text):
    """Replaces a fixture file in one step, so that no reading sees half of it."""
    path = pathlib.Path(path)
    fresh = path.with_name(path.name + ".new")
    fresh.write_text(text)
    os.replace(fresh, path)


def between_samples():
    """Sleeps to the middle of the wall-clock second. The sampler reads just
    after each whole second, so files changed now all show in one sample."""
    time.sleep((0.5 - time.time() % 1) % 1)


WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
WS_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def ws_request(headers=None, drop=(), target="/ws"):
    """A WebSocket upgrade request; `headers` add or replace, `drop` removes."""
    fields = {
        "Host": f"127.0.0.1:{PORT}",
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": WS_KEY,
    }
    fields.update(headers or {})
    for name in drop:
        fields.pop(name, None)
    lines = [f"GET {target} HTTP/1.1"] + [f"{k}: {v}" for k, v in fields.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class WebSocket:
    """A bare client: sends the upgrade, then reads frames as they come."""

    def __init__(self, request=None, extra=b"", timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout * SLOW)
        self.sock.sendall((request or ws_request()) + extra)
        self.buffer = b""
        self.head = self._read_head()

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                return self.buffer
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(fin, opcode, masked, payload) of the next frame."""
        b0, b1 = self._take(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self._take(2), "big")
        elif length == 127:
            length = int.from_bytes(self._take(8), "big")
        masked = bool(b1 & 0x80)
        if masked:
            self._take(4)
        return bool(b0 & 0x80), b0 & 0x0F, masked, self._take(length)

    def message(self):
        """The next whole message's payload, and the time it was complete
        (monotonic clock)."""
        fin, opcode, masked, payload = self.frame()
        assert opcode == 1 and not masked
        while not fin:
            fin, opcode, masked, more = self.frame()
            assert opcode == 0 and not masked
            payload += more
        return payload, time.monotonic()

    def send_frame(self, opcode, payload=b""):
        mask = b"\x01\x02\x03\x04"
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body)

    def close(self):
        self.sock.close()


@pytest.fixture
def netns():
    with Namespace() as ns:
        yield ns


@pytest.fixture
def tools(tmp_path):
    return FakeTools(tmp_path)


@pytest.fixture
def cindra(tmp_path, netns, tools):
    """A factory: cindra(args=..., env=...) starts the executable."""
    runs = []

    def start(wait=True, **kwargs):
        run_ = Cindra(tmp_path, tools, **kwargs)
        runs.append(run_)
        return run_.start(wait=wait)

    yield start
    for run_ in runs:
        run_.stop()
    for run_ in runs:
        run_.check_sanitizers()
