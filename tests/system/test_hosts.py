"""Which Host names are served, and from where: DNS rebinding and requests
from other sites' pages.

A veth pair in the test's namespace carries addresses of the documentation
ranges; a client socket bound to one of them reaches the server as a peer
that is not loopback.
"""

import socket
import subprocess

import pytest

from conftest import PORT, SLOW, WebSocket, run, ws_request

SERVER_V4, CLIENT_V4 = "192.0.2.1", "192.0.2.2"
SERVER_V6, CLIENT_V6 = "2001:db8::1", "2001:db8::2"
MACHINE = socket.gethostname().split(".")[0]


@pytest.fixture
def lan(netns):
    """A veth pair, up, with one address of each family on each end."""
    netns.add_pair("lana", "lanb")
    for link, v4, v6 in (("lana", SERVER_V4, SERVER_V6), ("lanb", CLIENT_V4, CLIENT_V6)):
        run("ip", "addr", "add", f"{v4}/24", "dev", link)
        run("ip", "addr", "add", f"{v6}/64", "dev", link, "nodad")
        run("ip", "link", "set", link, "up")
    return netns


def exchange(raw, server=SERVER_V4, client=CLIENT_V4):
    """Sends one raw request from `client` to `server`; the answer's status
    line, headers and body (read until the server closes or the body ends)."""
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10 * SLOW)
        s.bind((client, 0))
        s.connect((server, PORT))
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), headers, body


def get(target, host, server=SERVER_V4, client=CLIENT_V4, extra=""):
    raw = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{extra}\r\n"
    return exchange(raw.encode(), server, client)


REFUSED = ["evil.example", "evil.example:6969", f"{MACHINE}x.example", f"www.{MACHINE}.lan",
           f"{MACHINE}.evil.example", f"{MACHINE.upper()}.evil.example:6969",
           f"{MACHINE}.local.evil.example", f"{MACHINE}.arpa"]
SERVED = [
    SERVER_V4, f"{SERVER_V4}:6969", f"[{SERVER_V6}]", f"[{SERVER_V6}]:6969",
    "localhost", "localhost:6969", "[::1]", "[::1]:6969", "127.0.0.1:6969",
    MACHINE, f"{MACHINE}:6969", f"{MACHINE}.local", f"{MACHINE}.local:6969", f"{MACHINE}.lan",
    f"{MACHINE}.home", f"{MACHINE}.home.arpa", f"{MACHINE}.internal", f"{MACHINE}.localdomain.",
    MACHINE.upper(),
]


def test_host_table(cindra, lan, tools):
    tools.iw_dev("")
    app = cindra()
    for server, client in ((SERVER_V4, CLIENT_V4), (SERVER_V6, CLIENT_V6)):
        for host in REFUSED:
            status, headers, body = get("/devices", host, server, client)
            assert status == 403, (host, client)
            assert headers["content-type"] == "text/plain; charset=utf-8"
            assert body.count(b"\n") == 1 and body.endswith(b"\n")
            assert b"CINDRA_ALLOWED_HOSTS" in body
        for host in SERVED:
            assert get("/devices", host, server, client)[0] == 200, (host, client)
    # From this machine too (a page in its own browser whose name was
    # rebound to 127.0.0.1): no peer is exempt.
    for host in REFUSED:
        assert get("/devices", host, "127.0.0.1", "127.0.0.1")[0] == 403, host
        assert get("/devices", host, "::1", "::1")[0] == 403, host
        assert get("/history", host, "127.0.0.1", "127.0.0.1")[0] == 403, host
        assert get("/set/x", host, "127.0.0.1", "127.0.0.1")[0] == 403, host
    # A proxy on this machine that passes its upstream's name.
    assert get("/devices", "127.0.0.1:6969", "127.0.0.1", "127.0.0.1")[0] == 200
    # An absolute-form target names the host in place of Host.
    absolute = "GET http://{}/devices HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n"
    assert exchange(absolute.format("evil.example:6969", SERVER_V4).encode())[0] == 403
    assert exchange(absolute.format(f"{SERVER_V4}:6969", "evil.example").encode())[0] == 200
    # Every route and the not-found answer, and refused requests are logged.
    assert get("/metrics", "evil.example")[0] == 403
    assert get("/nothing", "evil.example")[0] == 403
    assert get("/", "evil.example")[0] == 403
    # A redirect is an answer too: refused before any route is looked at.
    status, headers, _ = get("/devices/", "evil.example")
    assert status == 403 and "location" not in headers
    assert get("/devices/", SERVER_V4)[0] == 301
    assert app.wait_for(lambda: sum(" 403 " in l and CLIENT_V4 in l
                                    for l in app.access_lines()) >= 4 + len(REFUSED))


@pytest.mark.parametrize("allowed, host, status", [
    ("dash.example", "dash.example:6969", 200),
    (" dash.example , other.example", "OTHER.example", 200),
    ("dash.example", "evil.example", 403),
    ("*", "evil.example:6969", 200),
    ("", "evil.example", 403),
])
def test_allowed_hosts_variable(cindra, lan, tools, allowed, host, status):
    tools.iw_dev("")
    cindra(env={"CINDRA_ALLOWED_HOSTS": allowed})
    assert get("/devices", host)[0] == status


def test_dns_rebinding_stream_refused(cindra, lan, tools):
    """A page on evil.example whose name now points at this machine."""
    tools.iw_dev("")
    app = cindra()
    rebound = ws_request({"Host": "evil.example:6969", "Origin": "http://evil.example:6969"})
    status, _, body = exchange(rebound)
    assert status == 403 and b"CINDRA_ALLOWED_HOSTS" in body
    # The same page on the machine's own address is served.
    own = ws_request({"Host": f"{SERVER_V4}:6969", "Origin": f"http://{SERVER_V4}:6969"})
    assert exchange(own)[0] == 101
    # From this machine the same: a rebound name is refused, the literal
    # served.
    status, _, _ = exchange(rebound, "127.0.0.1", "127.0.0.1")
    assert status == 403
    ws = WebSocket()
    assert ws.head.startswith(b"HTTP/1.1 101 ")
    ws.close()
    assert not any("Selected interface" in m for m in app.log_messages())


@pytest.mark.parametrize("resolv, host, status", [
    ("search corp.example\n", "{m}.corp.example:6969", 200),
    ("domain site.example.\nsearch a.example b.example\n", "{M}.b.example", 200),
    ("domain site.example\n", "{m}.site.example", 200),
    ("search corp.example\n", "{m}.evil.example", 403),
    ("# search corp.example\n", "{m}.corp.example", 403),
    (None, "{m}.corp.example", 403),
], ids=["search", "second-search", "domain", "other", "comment", "no-file"])
def test_resolver_domains(cindra, lan, tools, tmp_path, resolv, host, status):
    """The machine's name under the resolver's search and domain names, read
    at start from the resolv.conf under HOST_ETC."""
    tools.iw_dev("")
    etc = tmp_path / "etc"
    etc.mkdir()
    if resolv is not None:
        (etc / "resolv.conf").write_text(resolv)
    cindra(env={"HOST_ETC": str(etc)})
    name = host.format(m=MACHINE, M=MACHINE.upper())
    assert get("/devices", name)[0] == status
    assert get("/devices", name, "127.0.0.1", "127.0.0.1")[0] == status


@pytest.mark.parametrize("site, status", [
    ("cross-site", 403), ("same-site", 403), ("Cross-Site", 403),
    ("same-origin", 200), ("none", 200), (None, 200),
])
def test_set_from_another_site(cindra, tools, site, status):
    tools.iw_dev("")
    app = cindra()
    assert app.get("/set/eth0")[2] == b"OK"
    app.wait_for_log("Selected interface: eth0")
    headers = {"Sec-Fetch-Site": site} if site else {}
    got, _, body = app.get("/set/evil", headers=headers)
    assert got == status
    if status == 403:
        assert body.endswith(b"\n")
        # The other routes do not care where a page came from.
        assert app.get("/devices", headers=headers)[0] == 200
        assert app.wait_for(lambda: any(" 403 " in l and '"/set/evil"' in l
                                        for l in app.access_lines()))
        assert "Selected interface: evil" not in app.log_messages()
        assert [m for m in app.log_messages() if m.startswith("Selected")][-1] == \
            "Selected interface: eth0"
    else:
        app.wait_for_log("Selected interface: evil")
