"""Regular files served by a thread of the test: one whose reads block
until the test lets them answer, as an attribute whose driver sleeps (a
hwmon chip on a wedged I2C bus) does; and one whose content is made at each
open, as a kernel file's is when it is read (counters that move on their
own, whatever the test's threads are doing).

Each is a FUSE file system of one file, mounted on a file of a fixture tree
and served straight over /dev/fuse (no library): enough of the protocol for
open, stat and read. Root only.
"""

import ctypes
import errno
import os
import select
import stat
import struct
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_MS_NOSUID, _MS_NODEV = 2, 4
_MNT_DETACH = 2

# Opcodes of the kernel's FUSE protocol (linux/fuse.h).
GETATTR, OPEN, READ, RELEASE, FLUSH, INIT, INTERRUPT, DESTROY = 3, 14, 15, 18, 25, 26, 36, 38
_IN_HEADER = struct.Struct("<IIQQIIII")  # len opcode unique nodeid uid gid pid padding
_OUT_HEADER = struct.Struct("<IiQ")  # len error unique
_FOPEN_DIRECT_IO = 1  # every read reaches the server, none comes from the page cache


def _attr(size):
    # ino size blocks atime mtime ctime (ns x3) mode nlink uid gid rdev blksize flags
    return struct.pack("<QQQQQQIIIIIIIIII", 1, size, 0, 0, 0, 0, 0, 0, 0,
                       stat.S_IFREG | 0o444, 1, 0, 0, 0, 4096, 0)


class SlowFile:
    """Mounted on `path` (an existing regular file) while open. Each read
    waits until release() (or answers at once after it) with `content`;
    with `byte_every`, each read answers one byte that many seconds after
    it came, as a slow driver does, until release()."""

    def __init__(self, path, content, byte_every=None):
        self.path = str(path)
        self.content = content
        self.byte_every = byte_every
        self.reads = 0  # reads that reached the file
        self.waiting = threading.Event()  # a read is being held
        self._released = threading.Event()
        self._stop = threading.Event()
        self._held = []
        self._fd = None
        self._thread = None

    def release(self):
        """Every read from now on answers, the held one included."""
        self._released.set()

    def __enter__(self):
        self._fd = os.open("/dev/fuse", os.O_RDWR)
        options = (f"fd={self._fd},rootmode={stat.S_IFREG | 0o444:o},user_id=0,group_id=0,"
                   "allow_other").encode()
        if _libc.mount(b"cindra-slow", self.path.encode(), b"fuse", _MS_NOSUID | _MS_NODEV,
                       options) != 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f"mount fuse on {self.path}: {os.strerror(err)}")
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.release()
        self._stop.set()
        self._thread.join(timeout=10)
        _libc.umount2(self.path.encode(), _MNT_DETACH)
        os.close(self._fd)

    def _reply(self, unique, body=b"", error=0):
        try:
            os.write(self._fd, _OUT_HEADER.pack(_OUT_HEADER.size + len(body), -error, unique)
                     + body)
        except OSError as e:
            # The reader gave up on it (interrupted), or the mount is going.
            if e.errno not in (errno.ENOENT, errno.ENODEV):
                raise

    def _content(self, handle):
        return self.content

    def _answer_read(self, unique, handle, offset, size, came=None):
        self._reply(unique, self._content(handle)[offset:offset + size])

    def _size(self):
        return len(self.content)

    def _open(self):
        return 1  # the file handle

    def _close(self, handle):
        pass

    def _serve(self):
        while not self._stop.is_set():
            if self._released.is_set():
                for held in self._held:
                    self._answer_read(*held)
                self._held.clear()
            elif self.byte_every is not None:
                now = time.monotonic()
                for held in [h for h in self._held if now - h[4] >= self.byte_every]:
                    unique, handle, offset, _, _ = held
                    self._reply(unique, self._content(handle)[offset:offset + 1])
                    self._held.remove(held)
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if not ready:
                continue
            try:
                request = os.read(self._fd, 1 << 20 | 4096)
            except OSError as e:
                if e.errno in (errno.ENODEV, errno.EINTR, errno.ENOENT):
                    continue
                raise
            _, opcode, unique, _, _, _, _, _ = _IN_HEADER.unpack_from(request)
            body = request[_IN_HEADER.size:]
            if opcode == INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", body)
                # major minor max_readahead flags max_background congestion
                # max_write time_gran max_pages map_alignment flags2 unused[7]
                out = struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), readahead, 0, 16, 12,
                                  128 * 1024, 1, 0, 0, 0, *([0] * 7))
                self._reply(unique, out)
            elif opcode == GETATTR:
                # attr_valid attr_valid_nsec dummy attr
                self._reply(unique, struct.pack("<QII", 0, 0, 0) + _attr(self._size()))
            elif opcode == OPEN:
                self._reply(unique, struct.pack("<QII", self._open(), _FOPEN_DIRECT_IO, 0))
            elif opcode == READ:
                handle, offset, size = struct.unpack_from("<QQI", body)
                self.reads += 1
                if self._released.is_set():
                    self._answer_read(unique, handle, offset, size)
                else:
                    self._held.append((unique, handle, offset, size, time.monotonic()))
                    self.waiting.set()
            elif opcode == RELEASE:
                self._close(struct.unpack_from("<Q", body)[0])
                self._reply(unique)
            elif opcode == FLUSH:
                self._reply(unique)
            elif opcode in (INTERRUPT, DESTROY):
                pass  # no answer is wanted
            else:
                self._reply(unique, error=errno.ENOSYS)


class LiveFile(SlowFile):
    """Mounted on `path` while open; each open of the file reads what
    `make()` returns at that moment (bytes), the same for every read of
    that open, and no read waits."""

    def __init__(self, path, make):
        super().__init__(path, b"")
        self.make = make
        self.release()
        self._opened = {}
        self._next = 1

    def _size(self):
        return len(self.make())

    def _open(self):
        handle, self._next = self._next, self._next + 1
        self._opened[handle] = self.make()
        return handle

    def _close(self, handle):
        self._opened.pop(handle, None)

    def _content(self, handle):
        return self._opened.get(handle, b"")

    def _serve(self):
        # Answered when opened, whatever else the machine runs: the
        # highest nice value for this thread.
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -20)
        except OSError:
            pass
        super()._serve()
