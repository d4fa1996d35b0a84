#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<harness>/ from the inputs listed here.

Every seed is written by this script: ordinary, well-formed traffic and files of the kinds
each parser meets, plus a few of the awkward forms it must survive. The harnesses that
take structured input read it with libFuzzer's FuzzedDataProvider; Input below lays
values out the way that reader takes them (numbers from the end, strings from the front),
so a seed means what it says here.

    fuzz/make_seeds.py          rewrites every corpus folder
"""

import hashlib
import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Input:
    """One FuzzedDataProvider input, built in the order the harness reads it."""

    def __init__(self):
        self.front = b""
        self.back = []  # bytes in the order they are consumed (from the end of the input)
        self.rest_bytes = b""

    def int(self, value, lo, hi):
        span = hi - lo
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        self.back.extend((value - lo).to_bytes(count, "big") if count else b"")
        return self

    def bool(self, value):
        self.back.append(1 if value else 0)
        return self

    def string(self, text):
        """ConsumeRandomLengthString: a backslash is doubled, and a backslash with another
        byte after it ends the string."""
        data = text.encode("latin-1") if isinstance(text, str) else text
        self.front += data.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def fixed(self, text):
        """ConsumeBytesAsString: exactly these bytes."""
        self.front += text.encode("latin-1") if isinstance(text, str) else text
        return self

    def rest(self, text):
        self.rest_bytes = text.encode("latin-1") if isinstance(text, str) else text
        return self

    def bytes(self):
        return self.front + self.rest_bytes + bytes(reversed(self.back))


def raw(text):
    return text.encode("latin-1") if isinstance(text, str) else text


# ---------------------------------------------------------------- HTTP heads and URLs

GET_ABSOLUTE = "GET http://www.example.test/a/b.html?q=1 HTTP/1.1\r\nHost: www.example.test\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n"
GET_ORIGIN = "GET /index.html HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nCookie: a=1; b=2\r\n\r\n"
POST_LENGTH = "POST http://h:8080/form HTTP/1.1\r\nHost: h:8080\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello=world"
POST_CHUNKED = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n"
PIPELINED = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
BARE_LF = "GET / HTTP/1.1\nHost: h\nConnection: close\n  folded\n\n"
RESPONSE_OK = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nSet-Cookie: id=7; Path=/\r\n\r\nhello"
RESPONSE_INTERIM = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.0 404 Not Found\r\nProxy-Connection: keep-alive\r\n\r\n"
RESPONSE_SWITCH = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello"
URLS = [
    "http://user:pw@www.example.test:8080/path/x.html?a=b#frag",
    "HTTP://H/",
    "http:relative/path",
    "mailto:someone@example.test",
    "//host.only:81",
    "/rooted/path?u=http://elsewhere/",
    "ftp://[::1]:21/file",
]

SEEDS = {}

SEEDS["http_helpers"] = [
    Input().string("Content-Length:").int(17, 0, 65535).rest(head).bytes()
    for head in (GET_ABSOLUTE, POST_LENGTH, RESPONSE_OK, RESPONSE_INTERIM, BARE_LF)
] + [Input().string("Location:").int(5, 0, 65535).rest(url).bytes() for url in URLS]

SEEDS["request_head"] = [raw(s) for s in (GET_ABSOLUTE, GET_ORIGIN, POST_LENGTH, BARE_LF, RESPONSE_OK, RESPONSE_SWITCH,
                                          "CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n")]

CONSOLE_FORM = "mode=super&token=0123456789abcdef0123456789abcdef"
SEEDS["console_door"] = [raw(s) for s in (
    "GET / HTTP/1.1\r\nHost: localhost:14000\r\nSec-Fetch-Site: none\r\n\r\n",
    "GET http://murkeler.internal/requests?q=a%20b+c HTTP/1.1\r\nHost: murkeler.internal\r\n\r\n",
    "POST /mode HTTP/1.1\r\nHost: [::1]:14000\r\nOrigin: http://[::1]:14000\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + str(len(CONSOLE_FORM)) + "\r\n\r\n"
    + CONSOLE_FORM,
    "POST /mode HTTP/1.1\r\nHost: evil.example:14000\r\nHost: localhost:14000\r\nOrigin: null\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\ntoken=%4",
    "POST /answer HTTP/1.1\nHost: murkeler.internal:80\nTransfer-Encoding: chunked\n\n",
    "a=1&&b=x+y%21&=empty&token&token=second&c=%zz&d=%4",
)]


def site_key(destination, head):
    return Input().string(destination).rest(head).bytes()


SEEDS["site_key"] = [
    site_key("cdn.example.net", "GET http://cdn.example.net/a.js HTTP/1.1\r\nHost: cdn.example.net\r\n"
             "Origin: https://www.shop.example.co.uk\r\nReferer: https://other.example/\r\n\r\n"),
    site_key("img.example.com", "GET /x.png HTTP/1.1\r\nreferer:   http://user:pw@News.Example.COM:8080/p?q#f  \r\n\r\n"),
    site_key("[::FFFF:127.0.0.1]", "GET / HTTP/1.1\r\nOrigin: null\r\nReferer: http://[2001:db8::1]:81/\r\n\r\n"),
    site_key("co.uk.", "GET / HTTP/1.1\nOrigin: https://localhost\nReferer: no-scheme/path\n\n"),
    site_key("a.b.c.d.example.ck", "GET / HTTP/1.1\r\nOrigin: https://[broken:8080\r\n\r\n"),
    site_key("", "GET / HTTP/1.1\r\nOrigin:\r\nReferer: https://xn--bcher-kva.example/\r\n\r\n"),
]


def framer(stream, reads, big=True):
    seed = Input().bool(big)
    if not big:
        seed.int(200, 1, 512)
    seed.int(len(reads), 0, 8)
    for r in reads:
        seed.int(r, 1, 64)
    return seed.rest(stream).bytes()


SEEDS["request_framer"] = [
    framer(GET_ORIGIN, []),
    framer(POST_LENGTH, [3, 17]),
    framer(POST_CHUNKED, [1]),
    framer(POST_CHUNKED.replace("gzip, ", ""), [7, 2, 30]),
    framer(PIPELINED, [10, 20]),
    framer("POST / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", [5]),
    framer("POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", []),
    framer("GET / HTTP/1.1\r\nHost: " + "x" * 300 + "\r\n\r\n", [64], big=False),
]


def head_filter(answer, reads):
    seed = Input().int(len(reads), 1, 8)
    for r in reads:
        seed.int(r, 1, 512)
    return seed.rest(answer).bytes()


SEEDS["response_head_filter"] = [
    head_filter(RESPONSE_OK, [512]),
    head_filter(RESPONSE_INTERIM, [1, 7, 40]),
    head_filter(RESPONSE_SWITCH, [20]),
    head_filter("SSH-2.0-not http\r\n", [4]),
    head_filter("HTTP/1.1 204 No Content\r\n\r\n", [2, 3]),
]


def cookies(use_cc, blockrest, log, host, rules, head):
    return Input().bool(use_cc).bool(blockrest).bool(log).string(host).string(rules).rest(head).bytes()


COOKIE_REQUEST = "GET / HTTP/1.1\r\nHost: shop.example.test\r\nCookie: a=1\r\ncookie: b=2;\r\n  c=3\r\nX-Cookie: stays\r\n\r\nCookie: body"
SEEDS["cookie_filter"] = [
    cookies(True, True, False, "shop.example.test", "shop.example.test\t1\nother.test\t0", COOKIE_REQUEST),
    cookies(True, True, True, "shop.example.test", "shop.example.test\t2", RESPONSE_OK),
    cookies(False, True, False, "h", "", "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n\r\n"),
    cookies(True, False, False, "h", "h\t9", COOKIE_REQUEST.replace("\r\n", "\n")),
]

# ---------------------------------------------------------------- the session front


def session(sent, pieces=(200,)):
    seed = Input().int(len(pieces), 1, 4)
    for p in pieces:
        seed.int(p, 1, 200)
    return seed.rest(sent).bytes()


SEEDS["session_front"] = [
    session("GET info\r\n"),
    session("GET list\r\n", (3, 1)),
    session("\r\n\r\nGET info\n"),
    session("KEYQXZ\r\nGET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\n\r\n", (7, 1)),
    session("KEYQXZ\rCONNECT www.example.test:443 HTTP/1.1\r\n\r\n"),
    session("CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n\x16\x03\x01"),
    session("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n"),
    session(GET_ABSOLUTE, (20, 5)),
    session(GET_ORIGIN),
    session(POST_CHUNKED, (9,)),
    session(PIPELINED),
]

# ---------------------------------------------------------------- sockets: SOCKS and lines


def socks(level, auth, line_mode, read_size, replies, payload):
    seed = Input().int(level, 0, 2).bool(auth).bool(line_mode).int(read_size, 1, 512).int(len(replies), 1, 4)
    for r in replies:
        seed.string(r)
    return seed.rest(payload).bytes()


PORT = b"\x1f\x90"
SOCKS5_GRANTED = b"\x05\x00\x00\x01\x7f\x00\x00\x01" + PORT
SEEDS["socks_reply"] = [
    socks(0, False, False, 512, [b"\x05\x00"], SOCKS5_GRANTED + b"HTTP/1.0 200 OK\r\n\r\n"),
    socks(0, True, True, 8, [b"\x05\x02", b"\x01\x00"], SOCKS5_GRANTED + b"line one\r\nline two\r\n"),
    socks(0, False, False, 3, [b"\x05\x00", b"\x05\x00\x00\x03\x09relay.lan" + PORT], b"payload"),
    socks(0, True, False, 100, [b"\x05\x02", b"\x01\x01"], b""),
    socks(0, False, False, 100, [b"\x05\x00"], b"\x05\x04\x00\x01\x00\x00\x00\x00" + PORT),
    socks(1, False, False, 64, [b"\x00\x5a" + PORT + b"\x7f\x00\x00\x01"], b"after"),
    socks(2, False, False, 64, [b"\x00\x5b" + PORT + b"\x00\x00\x00\x00"], b""),
    socks(0, False, False, 512, [b"\x04\x00"], b""),
]



def socks_front(stream, reads=(), login=False):
    seed = Input().int(len(reads), 0, 4)
    for n in reads:
        seed.int(n, 1, 64)
    return seed.bool(login).rest(stream).bytes()


SEEDS["socks_front"] = [
    socks_front(b"\x05\x01\x00\x05\x01\x00\x03\x0bexample.org\x01\xbb", (1, 3)),
    socks_front(b"\x05\x01\x02\x01\x04user\x06secret\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50GET", (5,), True),
    socks_front(b"\x05\x01\x00\x05\x01\x00\x04" + bytes(15) + b"\x01\x1f\x90"),
    socks_front(b"\x04\x01\x00\x50\x00\x00\x00\x01\x00www.example.org\x00", (2,)),
    socks_front(b"\x04\x01\x01\xbb\x0a\x01\x02\x03user\x00"),
    socks_front(b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"),
]


def lines(sent, crlf=True, line_end=b"", edit=False, echo=False, limit=None, reads=(64,), switch_off=None,
          pieces=(300,)):
    seed = Input().bool(crlf)
    if not crlf:
        seed.int(len(line_end), 1, 3).fixed(line_end)
    seed.bool(edit).bool(echo).bool(limit is None)
    if limit is not None:
        seed.int(limit, 0, 64)
    seed.int(len(reads), 1, 4)
    for r in reads:
        seed.int(r, 1, 40)
    seed.bool(switch_off is not None)
    if switch_off is not None:
        seed.int(switch_off, 1, 20)
    seed.int(len(pieces), 1, 6)
    for p in pieces:
        seed.int(p, 1, 300)
    return seed.rest(sent).bytes()


SEEDS["line_mode"] = [
    lines(b"USER fred\r\nPASS x\r\nQUIT\r\n"),
    lines(b"ab\r\ncd\r\nef", pieces=(3, 1, 2)),
    lines(b"one;two;;three", crlf=False, line_end=b";", reads=(2, 5)),
    lines(b"abc\bd\tx\r\n", edit=True, echo=True),
    lines(b"a very long line without an end" * 3, limit=16),
    lines(b"head\r\nrest of the stream\r\nmore", switch_off=1, reads=(40,)),
    lines(b"x" + b"\r\n" * 5, crlf=False, line_end=b"\r\n\r", pieces=(1,)),
]

# ---------------------------------------------------------------- the TLS stage


def tls(up, down, up_pieces=(2048,), down_pieces=(2048,), up_blocks=(40000,), down_blocks=(40000,),
        server_first=False, alter_at=None):
    seed = Input()
    for sizes, top in ((up_pieces, 2048), (down_pieces, 2048), (up_blocks, 40000), (down_blocks, 40000)):
        seed.int(len(sizes), 1, 4)
        for n in sizes:
            seed.int(n, 1, top)
    seed.bool(server_first).bool(alter_at is not None)
    if alter_at is not None:
        seed.int(alter_at, 0, 4096)
    return seed.string(up).rest(down).bytes()


REQUEST = "GET http://www.example.test/ HTTP/1.1\r\nHost: www.example.test\r\nCookie: secret=1\r\n\r\n"
SEEDS["tls_record"] = [
    tls(REQUEST, RESPONSE_OK),
    tls(REQUEST, RESPONSE_OK, up_pieces=(1,), down_pieces=(1,)),  # every record cut at every byte
    tls(REQUEST, RESPONSE_OK, up_pieces=(5,), down_pieces=(5, 1)),  # a record header, then the rest
    tls("x" * 20000, "y" * 40000, up_pieces=(1000, 17), down_pieces=(16406,), up_blocks=(1, 9000), down_blocks=(7,)),
    tls("", RESPONSE_OK, server_first=True, down_pieces=(3, 700)),
    tls(REQUEST, RESPONSE_OK, alter_at=0),  # the hello's first byte
    tls(REQUEST, RESPONSE_OK, alter_at=40, up_pieces=(7,)),
    tls(REQUEST, RESPONSE_OK, alter_at=600),  # inside the first record of data
]

# ---------------------------------------------------------------- the fetch workers


def fetch(answer, through_proxy=False, limit=None):
    seed = Input().bool(through_proxy).bool(limit is not None)
    if limit is not None:
        seed.int(limit, 1, 4096)
    return seed.rest(answer).bytes()


SEEDS["fetch_response"] = [
    fetch("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n1.2.3.4:8080\r\n5.6.7.8:3128\r\n"),
    fetch("HTTP/1.1 302 Found\r\nLocation: /lists/other.txt\r\n\r\n"),
    fetch("HTTP/1.1 301 Moved\r\nLocation: ../up/./x?y#z\r\n\r\n", through_proxy=True),
    fetch("HTTP/1.1 307 Temporary\r\nLocation: http://elsewhere.test:81/x\r\n\r\n"),
    fetch("HTTP/1.1 303 See Other\r\nlocation:   ?page=2\r\n\r\n"),
    fetch("HTTP/1.0 404 Not Found\r\n\r\nnothing here"),
    fetch("HTTP/1.1 302 Found\r\nContent-Location: /not/this\r\n\r\nLocation: /nor/this\r\n"),
    fetch("HTTP/1.0 200 OK\r\n\r\n" + "x" * 200, limit=64),
    fetch("garbage without a head"),
]

# ---------------------------------------------------------------- files and replies

SEEDS["proxy_list_text"] = [
    raw("1.2.3.4\t8080\t12:00:01\tYes\tYES\t00:00:01\r\n5.6.7.8\t3128\t\tNo\t\t\r\n"),
    raw("1.2.3.4:8080\n5.6.7.8 3128 comment\r9.9.9.9\n10.0.0.1\t81\n"),
    raw("proxy.example.test:junk 8000\n  \n\t\n11.0.0.1\t 8080 \t\tYes\n"),
    raw("1.1.1.1:+80\n2.2.2.2:-1\n3.3.3.3:99999999999\n"),
]

SEEDS["gsp_reply"] = [
    raw("<VER>2.7</VER><START>1.2.3.4-14000-KEYA-2.7-0-0<br>5.6.7.8-14001-KEYB-2.7-5-0<br>"),
    raw("junk\r\n<VER>2.8</VER>\r\n<START>a<br><br>b"),
    raw("<VER>2.9<START>row<br></VER>"),
    raw("<START><br><br>"),
]

SEEDS["announcement"] = [
    raw("port=14000&key=KEY_a@1&ver=2.7&socks_type=0&B1=KEY_a@1"),
    raw("ver=Beta 1.3&port=80&B1=k&key=k&socks_type=255&extra=1"),
    raw("port=014000&key=k&ver=2.7&socks_type=0&B1=k"),
    raw("port=1&key=k&key=k&ver=2.7&socks_type=0&B1=k"),
    raw("2.10&2.7.0"),
]

KEY = "[HKEY_CURRENT_USER\\SOFTWARE\\Tarvelo\\Murkeler]\r\n"
SEEDS["settings_store"] = [
    raw("Windows Registry Editor Version 5.00\r\n\r\n" + KEY + '"httpproxy_port"=dword:00001f90\r\n'
        '"httpproxy_updateurl"="http://directory.murkeler.invalid/list.txt"\r\n"use_cc"=dword:00000001\r\n'
        '"socks_pass"="a \\"quoted\\" \\\\ pass\\r\\nword"\r\n'),
    raw("Windows Registry Editor Version 5.00\n" + KEY + '"use_cc"="not a number"\n"blockrest"=dword:zz\n'),
    raw('"unterminated=dword:1\r\n"x"=dword:\r\n"y"=\r\n'),
]


def skin(name, face, pictures):
    def u32(v):
        return struct.pack("<I", v & 0xFFFFFFFF)

    def string(s):
        return u32(len(s)) + s

    def font(face_name):
        return u32(0) + u32(0x00FF0000) + u32(-13) + string(face_name) + u32(0) + u32(96) + u32(10) + u32(1)

    def picture(p):
        return b"\x01" if p is None else b"\x00" + string(p)

    packed = string(name) + font(face) + font(face) + u32(0x00C0C0C0) + u32(0x01000005) + string(b"")
    packed += b"\x01\x00\x00\x01" + b"\x00\x01\x00\x00"
    packed += b"".join(picture(p) for p in pictures)
    return zlib.compress(packed)


BMP = b"BM" + b"\x00" * 52
SEEDS["skin_file"] = [
    skin(b"Plain", b"Sans", [None, None, None, None]),
    skin(b"Pictures", b"Serif", [BMP, BMP, None, BMP]),
    zlib.compress(b"\xff\xff\xff\x7f short"),
    zlib.compress(b"") + b"trailing",
]


def main():
    for name, seeds in SEEDS.items():
        folder = os.path.join(ROOT, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for seed in seeds:
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()[:16]), "wb") as f:
                f.write(seed)
    print(f"make_seeds: {sum(len(s) for s in SEEDS.values())} seeds for {len(SEEDS)} harnesses", file=sys.stderr)


if __name__ == "__main__":
    main()
