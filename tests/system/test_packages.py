"""The .deb packages that `make dist` leaves in build/dist/.

Their control fields, files and modes; the systemd unit, checked by
`systemd-analyze`; and the installed executable, run from a scratch root in a
network namespace of its own. Skipped when the packages are not built
(CINDRA_DEB_DIR names another folder that holds them).
"""

import gzip
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

import conftest
from conftest import REPO

DEB_DIR = pathlib.Path(os.environ.get("CINDRA_DEB_DIR", str(REPO / "build" / "dist")))
ARCHES = ["amd64", "armhf", "arm64"]
UNIT = "lib/systemd/system/cindra.service"

# Every path in each package, with its mode; all are owned by root:root.
CONTENTS = {
    "./": "drwxr-xr-x",
    "./lib/": "drwxr-xr-x",
    "./lib/systemd/": "drwxr-xr-x",
    "./lib/systemd/system/": "drwxr-xr-x",
    f"./{UNIT}": "-rw-r--r--",
    "./usr/": "drwxr-xr-x",
    "./usr/bin/": "drwxr-xr-x",
    "./usr/bin/cindra": "-rwxr-xr-x",
    "./usr/share/": "drwxr-xr-x",
    "./usr/share/doc/": "drwxr-xr-x",
    "./usr/share/doc/cindra/": "drwxr-xr-x",
    "./usr/share/doc/cindra/changelog.Debian.gz": "-rw-r--r--",
    "./usr/share/doc/cindra/copyright": "-rw-r--r--",
    "./usr/share/lintian/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/cindra": "-rw-r--r--",
    "./usr/share/man/": "drwxr-xr-x",
    "./usr/share/man/man8/": "drwxr-xr-x",
    "./usr/share/man/man8/cindra.8.gz": "-rw-r--r--",
}

# The unit's settings that the package promises.
SERVICE_SETTINGS = {
    "ExecStart": "/usr/bin/cindra",
    "Environment": "CINDRA_MODE=release",
    "DynamicUser": "yes",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "Restart": "on-failure",
    "CapabilityBoundingSet": "",
    "LimitNOFILE": "16416",
}


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    match = re.search(r"^\s*project\s*\(\s*cindra\s+VERSION\s+([0-9][0-9A-Za-z.+~]*)", text, re.M)
    assert match, "no project(cindra VERSION ...) in CMakeLists.txt"
    return match.group(1)


def output(*cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs).stdout


def need(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


@pytest.fixture(params=ARCHES)
def arch(request):
    return request.param


def package(arch):
    found = sorted(DEB_DIR.glob(f"cindra_{project_version()}-*_{arch}.deb"))
    if not found:
        pytest.skip(f"no cindra_{project_version()}-*_{arch}.deb in {DEB_DIR} (make dist)")
    assert len(found) == 1, f"more than one {arch} package: {found}"
    return found[0]


@pytest.fixture
def deb(arch):
    need("dpkg-deb")
    return package(arch)


def extract(deb, root):
    output("dpkg-deb", "-x", str(deb), str(root))
    return root


def fields(deb):
    text = output("dpkg-deb", "--field", str(deb))
    result, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            result[name] += "\n" + line[1:]
        else:
            name, _, value = line.partition(":")
            result[name] = value.strip()
    return result


def unit_settings(path):
    settings, section = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


def test_control_fields(deb, arch):
    f = fields(deb)
    assert f["Package"] == "cindra"
    assert re.fullmatch(re.escape(project_version()) + r"-[0-9]+", f["Version"])
    assert f["Architecture"] == arch
    assert re.fullmatch(r".+ <[^ @]+@[^ >]+>", f["Maintainer"])
    assert f["Section"] == "net"
    assert f["Priority"] == "optional"
    assert f["Recommends"] == "iw"
    assert int(f["Installed-Size"]) > 0
    synopsis, _, long_text = f["Description"].partition("\n")
    assert synopsis and long_text
    if arch == "amd64":
        # Dynamically linked: the C library and GCC's runtime, with versions.
        names = {re.match(r"[a-z0-9.+-]+", d.strip()).group(0): d.strip()
                 for d in f["Depends"].split(",")}
        assert set(names) == {"libc6", "libstdc++6", "libgcc-s1"}
        assert all("(>= " in d for d in names.values()), f["Depends"]
    else:
        assert "Depends" not in f  # statically linked


def test_control_members(deb, tmp_path):
    info = output("dpkg-deb", "--info", str(deb))
    for member in ("control", "md5sums", "postinst", "prerm", "postrm"):
        assert re.search(rf"^\s+\d+ bytes,\s+\d+ lines\s.*\b{member}\b", info, re.M), info
    control = tmp_path / "DEBIAN"
    output("dpkg-deb", "-e", str(deb), str(control))
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert stat.S_IMODE(path.stat().st_mode) == 0o755
        assert path.read_text().startswith("#!/bin/sh\n")
        subprocess.run(["sh", "-n", str(path)], check=True)
    # Nothing but the unit is started, stopped or enabled, and only through
    # the helpers when they are there.
    assert "command -v deb-systemd-helper" in (control / "postinst").read_text()
    assert not (control / "conffiles").exists()


def test_contents(deb):
    listing = {}
    for line in output("dpkg-deb", "--contents", str(deb)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        listing[path] = (mode, owner)
    assert set(listing) == set(CONTENTS)
    for path, (mode, owner) in listing.items():
        assert (mode, owner) == (CONTENTS[path], "root/root"), path


def test_md5sums_and_docs(deb, tmp_path):
    root = extract(deb, tmp_path / "root")
    control = tmp_path / "DEBIAN"
    output("dpkg-deb", "-e", str(deb), str(control))
    listed = output("md5sum", "-c", "--strict", str(control / "md5sums"), cwd=root)
    assert len(listed.splitlines()) == 6, listed  # every regular file
    changelog = gzip.decompress((root / "usr/share/doc/cindra/changelog.Debian.gz").read_bytes())
    first = changelog.decode().splitlines()[0]
    assert first == f"cindra ({fields(deb)['Version']}) unstable; urgency=medium"
    copyright_ = (root / "usr/share/doc/cindra/copyright").read_text()
    assert copyright_.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")


def test_manual_page(deb, tmp_path):
    need("man")
    root = extract(deb, tmp_path / "root")
    page = root / "usr/share/man/man8/cindra.8.gz"
    source = gzip.decompress(page.read_bytes()).decode()
    assert source.startswith(f'.TH CINDRA 8 "'), source[:80]
    assert f"cindra {project_version()}" in source.splitlines()[0]
    # Rendered without a complaint from man or groff.
    result = subprocess.run(["man", "--warnings", "-l", "-Tutf8", str(page)],
                            capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    text = re.sub(r".\x08", "", result.stdout)
    for needed in ("6969", "CINDRA_MODE", "HOST_PROC", "HOST_SYS", "/proc/stat", "/proc/meminfo",
                   "/proc/net/dev", "/sys/class/hwmon", "/sys/class/thermal", "cindra.service",
                   "iw dev", "journalctl -u cindra"):
        assert needed in text, needed


def test_lintian_overrides_give_their_reasons(deb, arch, tmp_path):
    root = extract(deb, tmp_path / "root")
    lines = (root / "usr/share/lintian/overrides/cindra").read_text().splitlines()
    tags = [line.split()[1] for line in lines if line.startswith("cindra: ")]
    static = ["statically-linked-binary"] if arch != "amd64" else []
    assert tags == ["initial-upload-closes-no-bugs"] + static
    # Each override follows a comment that says why.
    for index, line in enumerate(lines):
        if line.startswith("cindra: "):
            assert index > 0 and lines[index - 1].startswith("# "), line


def test_unit_settings(deb, tmp_path):
    root = extract(deb, tmp_path / "root")
    settings = unit_settings(root / UNIT)
    for key, value in SERVICE_SETTINGS.items():
        assert settings.get(("Service", key)) == [value], key
    assert settings[("Unit", "After")] == ["network-online.target"]
    assert settings[("Unit", "Wants")] == ["network-online.target"]
    assert settings[("Install", "WantedBy")] == ["multi-user.target"]
    # iw's nl80211 requests go over netlink.
    families = settings[("Service", "RestrictAddressFamilies")][0].split()
    assert "AF_NETLINK" in families and "AF_INET" in families


def verifiable_copy(root, folder):
    """The packaged unit with ExecStart at the extracted executable.

    `systemd-analyze verify` checks that ExecStart's program exists, and
    --root finds no sysinit.target in a tree that holds only the package, so
    the unit is verified from a folder of its own against the host's units.
    """
    folder.mkdir()
    text = (root / UNIT).read_text()
    assert text.count("\nExecStart=/usr/bin/cindra\n") == 1
    copy = folder / "cindra.service"
    copy.write_text(text.replace("\nExecStart=/usr/bin/cindra\n",
                                 f"\nExecStart={root}/usr/bin/cindra\n"))
    return copy


def test_systemd_analyze_verify(deb, tmp_path):
    need("systemd-analyze")
    root = extract(deb, tmp_path / "root")
    unit = verifiable_copy(root, tmp_path / "unit")
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit)],
                            capture_output=True, text=True)
    # verify also exits with 0 after an unknown key or a bad value, which it
    # reports; so nothing at all may be reported.
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_systemd_analyze_security(deb, tmp_path):
    need("systemd-analyze")
    root = extract(deb, tmp_path / "root")
    unit = verifiable_copy(root, tmp_path / "unit")
    # Exposure in tenths, 0 (none) to 100; the unit scores 1.3 with systemd 252.
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20",
                             str(unit)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_executables(deb, arch, tmp_path):
    need("file")
    root = extract(deb, tmp_path / "root")
    described = output("file", "-b", str(root / "usr/bin/cindra"))
    assert ", stripped" in described, described
    if arch == "armhf":
        assert described.startswith("ELF 32-bit LSB executable, ARM, EABI5"), described
        assert "statically linked" in described, described
        header = output("readelf", "-h", str(root / "usr/bin/cindra"))
        assert "hard-float ABI" in header, header
    elif arch == "arm64":
        assert described.startswith("ELF 64-bit LSB executable, ARM aarch64"), described
        assert "statically linked" in described, described
    else:
        assert described.startswith("ELF 64-bit LSB pie executable, x86-64"), described
        assert "dynamically linked" in described, described


EMULATORS = {"amd64": "", "armhf": "qemu-arm-static", "arm64": "qemu-aarch64-static"}


def test_installed_executable_runs(deb, arch, tmp_path, netns, tools, monkeypatch):
    """/usr/bin/cindra from the extracted package, in release mode."""
    emulator = EMULATORS[arch]
    if emulator:
        need(emulator)
    root = extract(deb, tmp_path / "root")
    monkeypatch.setattr(conftest, "BIN", str(root / "usr/bin/cindra"))
    monkeypatch.setattr(conftest, "EMULATOR", emulator)
    monkeypatch.setattr(conftest, "SLOW", 4.0 if emulator else 1.0)
    tools.iw_dev("")
    work = tmp_path / "run"
    work.mkdir()
    app = conftest.Cindra(work, tools, env={
        "CINDRA_MODE": "release", "HOST_PROC": "/proc", "HOST_SYS": "/sys"})
    try:
        app.start()
        status, headers, body = app.get("/devices")
        assert status == 200
        assert headers["Content-Type"] == "application/json; charset=utf-8"
        assert isinstance(json.loads(body), list)
        app.wait_for_log("Cindra listening on 0.0.0.0:6969")
        assert app.wait_for(lambda: app.access_lines())
        # Release mode: the router's start-up lines are left out.
        assert app.stdout_lines() == app.access_lines()
    finally:
        app.stop()


def scratch_root(path):
    """An empty dpkg database whose only packages are the host's C and C++
    runtime, so that the amd64 package's Depends are checked for real."""
    admin = path / "var/lib/dpkg"
    for sub in ("info", "updates", "triggers"):
        (admin / sub).mkdir(parents=True)
    stanzas = []
    for name in ("libc6", "libgcc-s1", "libstdc++6"):
        stanzas.append(output("dpkg-query", "-s", f"{name}:amd64"))
        (admin / "info" / f"{name}:amd64.list").write_text("")
    (admin / "status").write_text("\n".join(s.rstrip("\n") + "\n" for s in stanzas))
    return path


def dpkg(root, *args):
    return subprocess.run(
        ["dpkg", f"--root={root}", "--force-not-root", "--force-script-chrootless", *args],
        capture_output=True, text=True)


REFUSALS = ("not found in PATH", "requires superuser privilege", "unable to access the dpkg database")


def test_dpkg_install_and_purge(tmp_path):
    """dpkg --root installs, enables (in that root only), removes and purges."""
    need("dpkg")
    deb = package("amd64")
    if shutil.which("dpkg-query") is None or subprocess.run(
            ["dpkg-query", "-W", "libc6:amd64"], capture_output=True).returncode != 0:
        pytest.skip("the host's dpkg database has no libc6:amd64")
    host_link = pathlib.Path("/etc/systemd/system/multi-user.target.wants/cindra.service")
    host_had_link = host_link.is_symlink()
    root = scratch_root(tmp_path / "scratch")
    wants = root / "etc/systemd/system/multi-user.target.wants/cindra.service"
    helper = shutil.which("deb-systemd-helper") is not None

    installed = dpkg(root, "--install", str(deb))
    if installed.returncode != 0 and any(r in installed.stderr for r in REFUSALS):
        pytest.skip("dpkg does not install into a scratch root here:\n" + installed.stderr)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    status = output("dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                    "-f=${db:Status-Status} ${Version}", "cindra")
    assert status == f"installed {fields(deb)['Version']}"
    binary = root / "usr/bin/cindra"
    assert stat.S_IMODE(binary.stat().st_mode) == 0o755
    assert (root / UNIT).is_file()
    if helper:
        assert os.readlink(wants) == f"/{UNIT}"
    assert host_link.is_symlink() == host_had_link

    removed = dpkg(root, "--remove", "cindra")
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert not binary.exists() and not (root / UNIT).exists()
    if helper:
        # Masked while removed but not purged, as debhelper's snippets do.
        assert os.readlink(root / "etc/systemd/system/cindra.service") == "/dev/null"

    purged = dpkg(root, "--purge", "cindra")
    assert purged.returncode == 0, purged.stdout + purged.stderr
    assert not wants.is_symlink()
    assert not (root / "etc/systemd/system/cindra.service").is_symlink()
    leftovers = sorted(str(p.relative_to(root)) for p in root.rglob("*")
                       if not p.is_dir() and "var/lib/dpkg" not in str(p))
    assert leftovers == []
    assert host_link.is_symlink() == host_had_link
