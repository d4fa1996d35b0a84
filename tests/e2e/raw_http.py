"""HTTP at the byte level, for what curl would smooth over: browser connections to the
agent that send exactly the given bytes, reading until the peer ends (telling a reset from
an orderly end), splitting a response, and upstream servers that answer by a script."""

import selectors
import socket
import threading
import time

import harness


def connect(port, source="127.0.0.1"):
    """A connection to port on 127.0.0.1, made from the loopback address source."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((source, 0))
        sock.settimeout(harness.CURL_TIMEOUT)
        sock.connect(("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    return sock


def exchange(port, data, source="127.0.0.1"):
    """Sends data on a new connection to port and reads until the other side ends it:
    (bytes, whether the end was a reset)."""
    with connect(port, source) as sock:
        sock.sendall(data)
        return read_until_closed(sock)


def read_until_closed(sock, timeout=harness.SETTLE_TIMEOUT):
    """Everything the peer sends until it ends the connection: (bytes, True when the end was
    a reset). Fails once timeout seconds have passed without the end."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return data, True
        except socket.timeout:
            raise AssertionError(f"the connection did not end within {timeout} s; got {data[:300]!r}")
        if not chunk:
            return data, False
        data += chunk


def read_all_until_closed(socks, timeout):
    """read_until_closed for many connections at once: a list of (bytes, reset) in the
    order of socks. Fails once timeout seconds have passed with some still open."""
    results = {sock: [b"", False] for sock in socks}
    with selectors.DefaultSelector() as selector:
        for sock in socks:
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        while selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{len(selector.get_map())} of {len(socks)} connections still open "
                                     f"after {timeout} s")
            for key, _ in selector.select(left):
                try:
                    chunk = key.fileobj.recv(1 << 16)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    results[key.fileobj][1] = True
                    chunk = b""
                if chunk:
                    results[key.fileobj][0] += chunk
                else:
                    selector.unregister(key.fileobj)
    return [tuple(results[sock]) for sock in socks]


def read_head(sock, data=b""):
    """Reads until a head is complete: (head without its blank line, the bytes after it);
    (None, what arrived) when the peer ends first."""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return None, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_exactly(sock, count, data=b""):
    while len(data) < count:
        chunk = sock.recv(min(count - len(data), 1 << 16))
        if not chunk:
            break
        data += chunk
    return data


class Message:
    """A request or response as it arrived: its first line, its header fields in their
    order, and every byte after the head."""

    def __init__(self, raw):
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"no complete head in {raw[:300]!r}")
        lines = head.decode("latin-1").split("\r\n")
        self.first_line = lines[0]
        self.fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]

    def values(self, name):
        return [value for field, value in self.fields if field.lower() == name.lower()]

    def __repr__(self):
        return f"<{self.first_line!r} {self.fields!r} body {self.body[:300]!r}>"


def assert_complete(test, raw, status_line, content_type=None):
    """raw is one complete answer of the agent's own: the status line (any, for None), one
    Content-Type (content_type, when given), a Content-Length that counts exactly the bytes
    after the head, "Connection: close". Returns the Message."""
    response = Message(raw)
    if status_line is None:
        test.assertRegex(response.first_line, r"^HTTP/1\.[01] [1-5]\d\d ", response)
    else:
        test.assertEqual(response.first_line, status_line, response)
    ctypes = response.values("Content-Type")
    test.assertEqual(len(ctypes), 1, response)
    if content_type:
        test.assertEqual(ctypes[0].split(";")[0].strip(), content_type, response)
    test.assertEqual(response.values("Content-Length"), [str(len(response.body))], response)
    test.assertEqual([v.lower() for v in response.values("Connection")], ["close"], response)
    return response


class ScriptedServer:
    """An upstream server on an OS-picked loopback port that hands each connection to
    script(conn) on a thread of its own; the connection is closed after the script."""

    def __init__(self, script):
        self.script = script
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.errors = []
        self._threads = []
        self._closed = threading.Event()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while not self._closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._run, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _run(self, conn):
        conn.settimeout(harness.SETTLE_TIMEOUT)
        try:
            self.script(conn)
        except Exception as e:  # noqa: BLE001 - kept for the test to see
            self.errors.append(e)
        finally:
            conn.close()

    def close(self):
        self._closed.set()
        # shutdown wakes the accept() that close() alone would leave blocked.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._acceptor.join(harness.STOP_TIMEOUT)
        for t in self._threads:
            t.join(harness.STOP_TIMEOUT)
