"""Emulated machines for the real-kernel tests.

`Machine` boots an image of scripts/vm-image under qemu-system-*, with the
program under test in a second initramfs archive appended to the image's,
and one TCP port of the host's loopback forwarded to the guest's port 6969.
The guest's user network is `restrict=on`: it reaches nothing outside the
emulator, and only the forwarded port reaches it. The serial console is a
shell; `run` types a command there and returns its status and output.

Run as a program it boots one machine with the console on the terminal:

    scripts/vm-run board armhf [FILE=GUEST-PATH ...]
"""

import ctypes
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
IMAGES = REPO / "build" / "vm"

# How each kind of machine is emulated. One CPU: with two the emulated
# boards boot more slowly, not faster.
MACHINES = {
    ("board", "armhf"): {
        "qemu": "qemu-system-arm",
        "args": ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"],
        "nic": "virtio-net-device",
        "append": "console=ttyAMA0 rdinit=/init quiet panic=-1",
    },
    ("board", "arm64"): {
        "qemu": "qemu-system-aarch64",
        "args": ["-M", "virt", "-cpu", "cortex-a53", "-m", "512"],
        "nic": "virtio-net-device",
        "append": "console=ttyAMA0 rdinit=/init quiet panic=-1",
    },
    ("systemd", "amd64"): {
        "qemu": "qemu-system-x86_64",
        "args": ["-M", "pc", "-cpu", "max", "-m", "1024"],
        # No option ROM: the kernel is loaded directly, nothing boots from
        # the network.
        "nic": "virtio-net-pci,romfile=",
        "append": "console=ttyS0 rdinit=/sbin/init quiet loglevel=3 panic=-1 net.ifnames=0 "
                  "systemd.show_status=false",
    },
}

READY = "cindra-vm: ready"
END = re.compile(r"@@end (\d+) (\d+)\r?\n")


def _die_with_parent():
    """In the emulator's child process: killed when the test process ends,
    however it ends, so no emulator outlives its test run."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def archive(files, path):
    """A newc cpio archive of `files` ({guest path: host file}), owned by root."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for guest_path, source in files.items():
            target = root / guest_path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source, target)
        names = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
        with open(path, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=root,
                           input="\n".join(names).encode(), stdout=out, check=True)


def build_image(kind, arch):
    subprocess.run([str(REPO / "scripts" / "vm-image"), kind, arch], check=True)
    return IMAGES / f"{kind}-{arch}"


class Machine:
    def __init__(self, kind, arch, files=None, log=None):
        self.kind, self.arch = kind, arch
        self.recipe = MACHINES[(kind, arch)]
        self.image = build_image(kind, arch)
        self.files = files or {}
        self.log_path = pathlib.Path(log) if log else self.image / "console.log"
        self.port = None
        self.proc = None
        self.output = ""
        self._lock = threading.Condition()
        self._count = 0
        self._tmp = tempfile.TemporaryDirectory(prefix="cindra-vm-")

    def command(self, initrd, port):
        recipe = self.recipe
        return [recipe["qemu"], *recipe["args"], "-smp", "1", "-nodefaults", "-no-reboot",
                "-display", "none", "-monitor", "none",
                "-chardev", "stdio,id=console0,signal=off", "-serial", "chardev:console0",
                "-kernel", str(self.image / "vmlinuz"), "-initrd", str(initrd),
                "-append", recipe["append"],
                "-netdev", f"user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:6969",
                "-device", f"{recipe['nic']},netdev=n0"]

    def initrd(self):
        """The image's root archive with the test's files appended."""
        path = pathlib.Path(self._tmp.name) / "initrd.cpio"
        with open(path, "wb") as out:
            with open(self.image / "root.cpio", "rb") as base:
                shutil.copyfileobj(base, out)
        if self.files:
            extra = pathlib.Path(self._tmp.name) / "extra.cpio"
            archive(self.files, extra)
            with open(path, "ab") as out, open(extra, "rb") as more:
                shutil.copyfileobj(more, out)
        return path

    # An emulated boot takes about two minutes on two busy cores; the wait
    # ends when the guest says it is ready.
    def start(self, timeout=300):
        self.started = time.monotonic()
        initrd = self.initrd()
        self.port = free_port()
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.command(initrd, self.port), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_output(READY, timeout)
        # The test reads what commands print, not what it typed. Whatever
        # the shell prints first (a banner) goes with this one.
        self.run("stty -echo", timeout)
        self.booted = time.monotonic() - self.started
        return self

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            text = chunk.decode(errors="replace")
            self._log.write(text)
            self._log.flush()
            with self._lock:
                self.output += text
                self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def wait_output(self, text, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while text not in self.output[start:]:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{self.recipe['qemu']} ended ({self.proc.returncode}) "
                                       f"before {text!r}; console in {self.log_path}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no {text!r} on the console in {timeout} s; "
                                       f"console in {self.log_path}")
                self._lock.wait(min(left, 1.0))
            return self.output.index(text, start)

    def run(self, command, timeout=60, check=True):
        """(status, output) of one shell command on the guest's console."""
        self._count += 1
        n = self._count
        with self._lock:
            start = len(self.output)
        # The marker is typed in octal, so an echo of the typed line never
        # matches it.
        line = f"{command}\nprintf '\\100@end %d {n}\\n' $?\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [m for m in END.finditer(self.output, start) if m.group(2) == str(n)]
                if found:
                    match = found[0]
                    break
                if self.proc.poll() is not None:
                    raise RuntimeError(f"guest ended during {command!r}; console in {self.log_path}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{command!r} did not finish in {timeout} s; "
                                       f"console in {self.log_path}")
                self._lock.wait(min(left, 1.0))
            text = self.output[start:match.start()]
        status = int(match.group(1))
        text = text.replace("\r", "")
        if check and status != 0:
            raise AssertionError(f"{command!r} exited with {status}:\n{text}")
        return status, text

    def out(self, command, timeout=60):
        return self.run(command, timeout)[1]

    def stop(self):
        """Ends the emulator, by its own id, on every way out."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            for stream in (self.proc.stdin, self.proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass  # the emulator had ended: a pipe without reader
            self.log_path.with_suffix(".time").write_text(
                f"{time.monotonic() - self.started:.1f} s in all, booted in {self.booted:.1f} s\n"
                if hasattr(self, "booted") else "did not boot\n")
        if hasattr(self, "_log"):
            self._log.close()
        self._tmp.cleanup()

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) < 2 or tuple(argv[:2]) not in MACHINES:
        print(__doc__.split("Run as a program", 1)[1].strip(), file=sys.stderr)
        return 2
    files = {guest: host for host, guest in (arg.split("=", 1) for arg in argv[2:])}
    machine = Machine(argv[0], argv[1], files=files)
    initrd = machine.initrd()
    port = free_port()
    print(f"vm-run: guest port 6969 on 127.0.0.1:{port}; Ctrl-A X ends the emulator",
          file=sys.stderr)
    command = machine.command(initrd, port)
    # The console and the emulator's monitor on this terminal, Ctrl-A C
    # switching between them.
    for option in ("-chardev", "-serial", "-monitor"):
        at = command.index(option)
        del command[at:at + 2]
    command += ["-serial", "mon:stdio"]
    try:
        return subprocess.run(command).returncode
    finally:
        machine._tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
