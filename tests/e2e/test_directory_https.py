"""The directory over HTTPS with real programs: an agent announces itself and reads the
node list and the proxy list through a directory that serves HTTPS with a certificate of a
throwaway authority (the agent trusts it through SSL_CERT_FILE); a certificate the agent
cannot check fails the fetch with the reason in its log and never sends the request in
plain; a peer that stalls its handshake is cut like one that stalls its head; a directory
told to use a certificate it cannot use does not start."""

import http.client
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_until, START_TIMEOUT  # noqa: E402
import test_services  # noqa: E402


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class Authority:
    """A throwaway certificate authority in `folder`, which signs server certificates."""

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name
        self.cert = os.path.join(folder, f"{name}.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                f"{name}.key", "-out", self.cert, "-days", "2", "-subj", f"/CN={name}", cwd=folder)

    def issue(self, name, alt_names):
        """A server certificate and key for these subjectAltName entries; (cert, key) paths."""
        with open(os.path.join(self.folder, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={alt_names}\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=self.folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", self.cert, "-CAkey", f"{self.name}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=self.folder)
        return os.path.join(self.folder, f"{name}.pem"), os.path.join(self.folder, f"{name}.key")


class HttpsDirectory(test_services.Directory):
    LISTENING = re.compile(r"murkeler-directory: listening on port (\d+) \(HTTPS\)")

    def __init__(self, workdir, cert, key, extra=()):
        super().__init__(tempfile.mkdtemp(dir=workdir, prefix="directory-"), "127.0.0.1\t3128\t\t\t\t\r\n",
                         args=("--tls-cert", cert, "--tls-key", key, *extra))

    def get(self, path, cafile):
        context = ssl.create_default_context(cafile=cafile)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=context)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.read().decode()
        finally:
            conn.close()


class Redirect(http.server.BaseHTTPRequestHandler):
    """Sends every request elsewhere (the server's `target`)."""

    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", self.server.target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class DirectoryHttpsTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="directory-https-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.ca = Authority(self.workdir, "test-ca")
        self.cert, self.key = self.ca.issue("directory", "IP:127.0.0.1,DNS:localhost")

    def directory(self, cert=None, key=None, extra=()):
        d = HttpsDirectory(self.workdir, cert or self.cert, key or self.key, extra)
        self.addCleanup(d.stop)
        return d

    def agent(self, port, trusted, settings=None, args=(), host="localhost"):
        """A murkelerd whose services are the https URLs of the directory on `port` (by the
        name or address `host`), trusting only the authorities in the file `trusted` (besides the system's,
        which signed nothing here)."""
        base = f"https://{host}:{port}"
        with mock.patch.dict(os.environ, {"SSL_CERT_FILE": trusted}):
            return harness.started_agent(self, {
                "usefixedip": 1, "fixedip": "127.0.0.1", "state_ipp": 1, "recheck_age": 0,
                "httpproxy_updateurl": base + "/plist.dat", **(settings or {})}, args=["/NEWHOST", base, *args])

    def test_an_agent_announces_and_reads_both_lists_over_https(self):
        directory = self.directory()
        agent = self.agent(directory.port, self.ca.cert, args=["--announce", "--update-list"])
        wait_until(lambda: "status: Announcement: successful" in agent.log(), 30, lambda: "the announcement:\n" + agent.log_tail())
        wait_until(lambda: "status: Update: Finished successfully" in agent.log(), 30,
                   lambda: "the list download:\n" + agent.log_tail())
        with open(os.path.join(agent.workdir, "plist.tmp"), "rb") as f:
            self.assertEqual(f.read(), b"127.0.0.1\t3128\t\t\t\t\r\n")

        # The directory lists the agent as it would over HTTP, pin included ...
        row = re.compile(rf"<START>127\.0\.0\.1-{agent.port}-[@A-Y]{{5,11}}-2\.7-0-0-[0-9a-f]{{64}}<br>")
        wait_until(lambda: row.search(directory.get("/cgi-bin/show.cgi?ver=2.7", self.ca.cert)[1]), 60,
                   lambda: "the directory to list the agent:\n" + directory.log())
        # ... and the agent reads that list over HTTPS too.
        done = subprocess.run(harness.bound_to_us([harness.MURKELERD, "--node-list"]),
                              env=test_services.ServicesTest.agent_env(agent), cwd=agent.workdir,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_until(lambda: "status: Node list: successful! #1" in agent.log(), 30,
                   lambda: "the node list:\n" + agent.log_tail())
        # Every exchange came in over TLS: none failed its handshake.
        self.assertNotIn("handshake failed", directory.log())
        agent.assert_clean_exit()

    def test_a_certificate_the_agent_cannot_check_fails_the_fetch_and_nothing_goes_out_in_plain(self):
        other_ca = Authority(self.workdir, "other-ca")
        elsewhere = self.ca.issue("elsewhere", "DNS:elsewhere.test")
        cases = [
            # (what, directory's certificate and key, authorities the agent trusts, the
            # directory's name or address, reason in the log)
            ("an authority the agent does not trust", (self.cert, self.key), other_ca.cert, "localhost",
             "unable to get local issuer certificate"),
            ("a certificate for another name", elsewhere, self.ca.cert, "localhost", "hostname mismatch"),
            ("a certificate for another address", elsewhere, self.ca.cert, "127.0.0.1", "IP address mismatch"),
        ]
        for what, (cert, key), trusted, host, reason in cases:
            with self.subTest(what):
                directory = self.directory(cert, key)
                agent = self.agent(directory.port, trusted, args=["--announce", "--update-list"], host=host)
                wait_until(lambda: "status: Announcement: failed" in agent.log(), 30, lambda: "the announcement:\n" + agent.log_tail())
                wait_until(lambda: "status: Update: Finished Failed" in agent.log(), 30,
                           lambda: "the list download:\n" + agent.log_tail())
                self.assertRegex(agent.log(), rf"TLS handshake failed: certificate not accepted: {reason}")
                # The directory saw only handshakes the agent broke off; a plain retry
                # would have shown as a request it could not read as TLS.
                wait_until(lambda: directory.log().count("TLS handshake failed") >= 2, 10,
                           lambda: "the directory to log both broken handshakes:\n" + directory.log())
                log = directory.log()
                self.assertEqual(log.count("TLS handshake failed"), 2, log)
                self.assertNotRegex(log, r" (GET|POST) ")
                self.assertNotIn("http request", log)
                agent.assert_clean_exit()

    def test_a_redirect_from_https_to_plain_http_is_not_followed(self):
        plain = harness.WebServer(self.workdir)
        self.addCleanup(plain.close)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
        server.target = f"http://127.0.0.1:{plain.port}/cgi-bin/show.cgi"
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, harness.STOP_TIMEOUT)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        agent = self.agent(server.server_address[1], self.ca.cert, args=["--node-list"])
        wait_until(lambda: "status: Node list: failed" in agent.log(), 30,
                   lambda: "the node list:\n" + agent.log_tail())
        # The https exchange itself worked; what it pointed to was not fetched in plain.
        self.assertIn("status: Node list: Received", agent.log())
        self.assertEqual(plain.requests(), [])
        agent.assert_clean_exit()

    def test_a_peer_that_stalls_its_handshake_is_cut_and_counted_while_it_stays(self):
        directory = self.directory(extra=["--head-timeout", "0.5", "--max-connections-per-address", "2"])
        stalled = []
        for sends in (b"", b"\x16\x03\x01\x02\x00\x01"):  # nothing; the first bytes of a hello
            s = socket.create_connection(("127.0.0.1", directory.port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(sends)
            stalled.append(s)
        # Two connections are this address's share: a third is closed before any handshake.
        third = socket.create_connection(("127.0.0.1", directory.port), timeout=10)
        self.addCleanup(third.close)
        self.assertEqual(third.recv(100), b"")
        for s in stalled:
            self.assertEqual(s.recv(100), b"")  # cut by the directory, no answer in plain
        # Cut by the head deadline, by the directory's own word, not by any later limit.
        self.assertEqual(directory.log().count("408 (TLS handshake not complete within 0.5 s)"), 2, directory.log())
        self.assertIn("503 (too many connections from this address)", directory.log())
        # The slots are free again: a real client is answered.
        self.assertEqual(directory.get("/cgi-bin/show.cgi", self.ca.cert)[0], 200)

    def test_a_certificate_or_key_that_cannot_be_used_stops_the_start(self):
        other_cert, other_key = self.ca.issue("other", "DNS:localhost")
        garbage = os.path.join(self.workdir, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
        missing = os.path.join(self.workdir, "missing.pem")
        cases = [
            # (what, options, exit status, words in the message)
            ("a missing certificate", ["--tls-cert", missing, "--tls-key", self.key], 1, "cannot use the certificate"),
            ("a file that is no certificate", ["--tls-cert", garbage, "--tls-key", self.key], 1,
             "cannot use the certificate"),
            ("a key that is no key", ["--tls-cert", self.cert, "--tls-key", garbage], 1, "cannot use the key"),
            ("the key of another certificate", ["--tls-cert", self.cert, "--tls-key", other_key], 1,
             "cannot use the key " + other_key + ": error:05800074:x509 certificate routines::key values mismatch"),
            ("a certificate without its key", ["--tls-cert", other_cert], 2, "--tls-cert needs --tls-key"),
        ]
        for what, options, status, words in cases:
            with self.subTest(what):
                done = subprocess.run(harness.bound_to_us([test_services.DIRECTORY, "--port", "0", "--db",
                                                           os.path.join(self.workdir, "unused.db"), *options]),
                                      capture_output=True, timeout=30, cwd=self.workdir)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr.decode())
                self.assertNotRegex(done.stderr.decode(), r"listening on port \d")


if __name__ == "__main__":
    test_services.main()
