"""End-to-end tests of TLS and logins: tcp:...,tls against openssl s_server,
socat and stunnel4; listen:...,tls and serve against openssl s_client,
socat and python's ssl module; logins of telnet and raw clients and of the
web terminal (in headless Chromium over https). Certificates are made here
with openssl req.

Usage: tls_test.py COMLINK [unittest arguments]"""
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Host, Proc, closed_by_peer, free_port, recv_until  # noqa: E402

COMLINK = harness.take_command()
# Preloaded into the command where a test plays a loaded host (slowshim.cpp).
SLOWSHIM = harness.take_optional(lambda a: a.endswith(".so"))
LIMIT = harness.LIMIT = 20  # seconds: no step of a test waits longer
PY = sys.executable
# Waits for a listener without connecting to it (s_server serves one client).
wait_port_quiet = harness.wait_listening
CERTS = None  # the directory of the certificates, made once


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=LIMIT, **kw)


def make_certs(d):
    """A CA; server certificates for localhost (and 127.0.0.1), for another
    name, and one expired; a client certificate; all signed by the CA."""
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key",
       "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=comlink test CA")
    for name, cn, san, days in (("server", "localhost", "DNS:localhost,IP:127.0.0.1", "30"),
                                ("wrong", "other.example", "DNS:other.example", "30"),
                                ("expired", "localhost", "DNS:localhost,IP:127.0.0.1", "-1"),
                                ("client", "alice", "DNS:alice", "30")):
        key, csr, ext = d + "/%s.key" % name, d + "/%s.csr" % name, d + "/%s.ext" % name
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
           "-subj", "/CN=" + cn)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % san)
        if days != "-1":
            sh("openssl", "x509", "-req", "-in", csr, "-CA", d + "/ca.pem", "-CAkey",
               d + "/ca.key", "-CAcreateserial", "-out", d + "/%s.pem" % name, "-extfile", ext,
               "-days", days)
        else:  # valid from two days ago to yesterday: openssl ca sets both dates
            conf = d + "/ca.conf"
            with open(conf, "w") as f:
                f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\n"
                        "new_certs_dir = %s\nserial = %s/serial\ndefault_md = sha256\n"
                        "policy = p\n[p]\ncommonName = supplied\n" % (d, d, d))
            open(d + "/index.txt", "w").close()
            with open(d + "/serial", "w") as f:
                f.write("1000\n")
            day = lambda k: time.strftime("%Y%m%d%H%M%SZ",  # noqa: E731
                                          time.gmtime(time.time() - k * 86400))
            sh("openssl", "ca", "-batch", "-config", conf, "-in", csr, "-out",
               d + "/%s.pem" % name, "-keyfile", d + "/ca.key", "-cert", d + "/ca.pem",
               "-startdate", day(2), "-enddate", day(1), "-extfile", ext, "-notext")
        os.chmod(key, 0o600)


# The expired certificate as the messages name it: whose, and since when.
EXPIRED = r"has expired \(CN=localhost, valid until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n"


def cert(name):
    return os.path.join(CERTS, name)


def server_tls(listen="listen:127.0.0.1:0", extra=""):
    return "%s,tls,cert=%s,key=%s%s" % (listen, cert("server.pem"), cert("server.key"), extra)


def client_ctx(**kw):
    c = ssl.create_default_context(cafile=cert("ca.pem"))
    for k, v in kw.items():
        setattr(c, k, v)
    return c


def tls_connect(port, ctx=None, name="localhost", source=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT,
                                   source_address=(source, 0) if source else None)
    return (ctx or client_ctx()).wrap_socket(raw, server_hostname=name)


def from_address(source, port):
    """A connection to 127.0.0.1:port from another loopback address, as a
    caller from another host would come."""
    s = socket.socket()
    s.settimeout(LIMIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def run_bridge(*args, stdin=b"", limit=LIMIT):
    """comlink bridge ARGS with stdin; (status, stdout, stderr)."""
    p = subprocess.run([COMLINK, "bridge", *args], input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=limit)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


class s_server:
    """openssl s_server on a free port, serving one client; what it got is
    in its stdout."""

    def __init__(self, test, certname="server", extra=()):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
             "127.0.0.1:%d" % self.port, "-cert", cert(certname + ".pem"),
             "-key", cert(certname + ".key"), *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.close)
        wait_port_quiet(self.port)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


class Client(unittest.TestCase):
    """tcp:...,tls against servers nobody here wrote."""

    def test_talks_to_openssl_s_server_both_ways(self):
        srv = s_server(self)
        srv.proc.stdin.write(b"from the server\n")
        srv.proc.stdin.flush()
        rc, out, err = run_bridge("stdio", "tcp:localhost:%d,tls,ca=%s" % (srv.port, cert("ca.pem")),
                                  stdin=b"from the client\n")
        self.assertEqual(rc, 0, err)
        self.assertIn(b"from the server", out)
        srv.proc.stdin.close()
        self.assertIn(b"from the client", srv.proc.stdout.read())

    def test_presents_a_client_certificate(self):
        srv = s_server(self, extra=("-Verify", "1", "-CAfile", cert("ca.pem")))
        rc, _, err = run_bridge(
            "stdio", "tcp:localhost:%d,tls,ca=%s,cert=%s,key=%s" % (
                srv.port, cert("ca.pem"), cert("client.pem"), cert("client.key")),
            stdin=b"with a certificate\n")
        self.assertEqual(rc, 0, err)
        srv.proc.stdin.close()
        self.assertIn(b"with a certificate", srv.proc.stdout.read())

    def test_each_failure_names_its_cause_and_exits_1(self):
        plain = socket.socket()
        plain.bind(("127.0.0.1", 0))
        plain.listen(4)
        self.addCleanup(plain.close)

        def banner():  # a plain-text server that speaks first
            while True:
                try:
                    c, _ = plain.accept()
                except OSError:
                    return
                c.sendall(b"220 hello in plain text\r\n")
                time.sleep(0.5)
                c.close()
        threading.Thread(target=banner, daemon=True).start()
        silent = socket.socket()  # accepts and says nothing
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        ca = "ca=" + cert("ca.pem")
        cases = [
            ("unknown CA", "server", "tls", r"signed by an unknown CA"),
            ("name mismatch", "wrong", "tls," + ca, r"is not for 'localhost' \(name mismatch\)"),
            ("expired", "expired", "tls," + ca, r"server's certificate " + EXPIRED),
        ]
        for what, certname, opts, pattern in cases:
            with self.subTest(what):
                srv = s_server(self, certname)
                rc, _, err = run_bridge("stdio", "tcp:localhost:%d,%s" % (srv.port, opts))
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, pattern)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
        with self.subTest("plain-text server"):
            rc, _, err = run_bridge("stdio", "tcp:127.0.0.1:%d,tls,%s" %
                                    (plain.getsockname()[1], ca))
            self.assertEqual(rc, 1, err)
            self.assertIn("does not speak TLS", err)
        with self.subTest("handshake time-out"):
            t = time.time()
            rc, _, err = run_bridge("stdio", "tcp:127.0.0.1:%d,tls,%s,timeout=1" %
                                    (silent.getsockname()[1], ca))
            self.assertEqual(rc, 1, err)
            self.assertIn("handshake timed out", err)
            self.assertLess(time.time() - t, LIMIT)

    def test_servername_and_verify_no(self):
        srv = s_server(self, "wrong")
        rc, _, err = run_bridge("stdio", "tcp:127.0.0.1:%d,tls,ca=%s,servername=other.example" %
                                (srv.port, cert("ca.pem")), stdin=b"x\n")
        self.assertEqual(rc, 0, err)
        srv = s_server(self)
        rc, _, err = run_bridge("stdio", "tcp:localhost:%d,tls,verify=no" % srv.port,
                                stdin=b"unchecked\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("warning"), 1, err)
        self.assertIn("not checked", err)
        srv.proc.stdin.close()
        self.assertIn(b"unchecked", srv.proc.stdout.read())

    def test_through_stunnel4_in_front_of_a_plain_listener(self):
        # stunnel takes TLS and hands the plain bytes to a comlink listener.
        back = Host("listen:127.0.0.1:0", "exec:" + PY, "-c",
                       "import sys\nfor l in sys.stdin: print('echo', l.strip(), flush=True)",
                       command="bridge")
        self.addCleanup(back.stop)
        front = free_port()
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        conf = os.path.join(d, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\n[comlink]\naccept = 127.0.0.1:%d\n"
                    "connect = 127.0.0.1:%d\ncert = %s\nkey = %s\n"
                    % (front, back.port, cert("server.pem"), cert("server.key")))
        tun = Proc(["stunnel4", conf])
        self.addCleanup(tun.stop)
        wait_port_quiet(front)
        p = subprocess.Popen([COMLINK, "bridge", "stdio",
                              "tcp:localhost:%d,tls,ca=%s" % (front, cert("ca.pem"))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdin.write(b"through stunnel\n")
        p.stdin.flush()
        got = b""
        deadline = time.time() + LIMIT
        os.set_blocking(p.stdout.fileno(), False)
        while b"echo through stunnel" not in got and time.time() < deadline:
            try:
                got += os.read(p.stdout.fileno(), 4096)
            except BlockingIOError:
                time.sleep(0.02)
        p.stdin.close()
        p.wait(LIMIT)
        p.stdout.close()
        p.stderr.close()
        self.assertIn(b"echo through stunnel", got)

    def test_retry_handshakes_again_after_the_server_returns(self):
        port = free_port()
        p = Proc([COMLINK, "bridge", "stdio", "tcp:localhost:%d,tls,retry=1,ca=%s" %
                  (port, cert("ca.pem"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(p.stop)
        p.wait_err("connecting again")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert("server.pem"), cert("server.key"))
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", port))
        ls.listen(1)
        self.addCleanup(ls.close)
        ls.settimeout(LIMIT)
        c, _ = ls.accept()
        s = ctx.wrap_socket(c, server_side=True)
        s.sendall(b"back again\n")
        os.set_blocking(p.proc.stdout.fileno(), False)
        got, deadline = b"", time.time() + LIMIT
        while b"back again" not in got and time.time() < deadline:
            try:
                got += os.read(p.proc.stdout.fileno(), 4096)
            except BlockingIOError:
                time.sleep(0.02)
        s.close()
        p.proc.stdin.close()
        p.stop()
        p.proc.stdout.close()
        self.assertIn(b"back again", got)


class Server(unittest.TestCase):
    """listen:...,tls and serve against clients nobody here wrote."""

    def test_openssl_s_client_and_python_ssl(self):
        h = Host(server_tls(), "exec:cat", command="bridge")
        self.addCleanup(h.stop)
        p = Proc(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % h.port,
                  "-CAfile", cert("ca.pem"), "-verify_return_error", "-servername", "localhost"],
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.proc.stdin.write(b"via s_client\n")
        p.proc.stdin.flush()
        os.set_blocking(p.proc.stdout.fileno(), False)
        got, deadline = b"", time.time() + LIMIT
        while b"via s_client" not in got and time.time() < deadline:
            try:
                got += os.read(p.proc.stdout.fileno(), 4096)
            except BlockingIOError:
                time.sleep(0.02)
        p.proc.stdin.close()
        p.stop()
        p.proc.stdout.close()
        self.assertIn(b"via s_client", got)
        h.stop()
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version):
                h = Host(server_tls(), "exec:cat", command="bridge")
                self.addCleanup(h.stop)
                s = tls_connect(h.port, client_ctx(minimum_version=version,
                                                   maximum_version=version))
                self.assertEqual(s.version(), version.name.replace("_", ".").replace("v1", "v1"))
                s.sendall(b"x" * 100000)
                self.assertEqual(len(recv_until(s, lambda d: len(d) >= 100000)), 100000)
                s.close()
        with self.subTest("TLS 1.1 is refused"):
            h = Host(server_tls(), "exec:cat", command="bridge")
            self.addCleanup(h.stop)
            # s_client offers TLS 1.1 alone (its own floor lowered for it).
            p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % h.port,
                                "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=LIMIT)
            self.assertIn(b"alert protocol version", p.stdout + p.stderr)
            lines = h.wait_for(lambda ls: any("unsupported protocol" in l for l in ls))
            self.assertTrue(any("unsupported protocol" in l for l in lines), lines)

    def test_plain_text_gets_nothing_readable_and_is_logged(self):
        h = Host(server_tls(extra=",keep"), "exec:cat", command="bridge")
        self.addCleanup(h.stop)
        s = h.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got = recv_until(s, lambda d: False, 2)
        self.assertFalse(re.search(rb"[A-Za-z]{4}", got), got)
        lines = h.wait_for(lambda ls: any("does not speak TLS" in l for l in ls))
        self.assertTrue(any(re.search(r"127\.0\.0\.1:\d+.*does not speak TLS", l)
                            for l in lines), lines)
        # The listener goes on serving.
        t = tls_connect(h.port)
        t.sendall(b"still here\n")
        self.assertIn(b"still here", recv_until(t, lambda d: b"here" in d))
        t.close()

    def test_client_certificates_with_clientca(self):
        h = Host(server_tls(extra=",share,clientca=" + cert("ca.pem")), "exec:cat",
                    command="bridge")
        self.addCleanup(h.stop)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            s = tls_connect(h.port)
            s.sendall(b"no certificate\n")
            if not recv_until(s, lambda d: False, 1):
                raise ConnectionError("closed")
        ctx = client_ctx()
        ctx.load_cert_chain(cert("client.pem"), cert("client.key"))
        s = tls_connect(h.port, ctx)
        s.sendall(b"with one\n")
        self.assertIn(b"with one", recv_until(s, lambda d: b"with one" in d))
        s.close()
        lines = h.wait_for(lambda ls: any("CN=alice" in l for l in ls))
        self.assertTrue(any("TLS client certificate /CN=alice" in l for l in lines), lines)
        # One that expired is refused, and the message says which and when.
        ctx = client_ctx()
        ctx.load_cert_chain(cert("expired.pem"), cert("expired.key"))
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            s = tls_connect(h.port, ctx)
            s.sendall(b"expired\n")
            if not recv_until(s, lambda d: False, 1):
                raise ConnectionError("closed")
        lines = h.wait_for(lambda ls: any("has expired" in l for l in ls))
        self.assertTrue(any(re.search(r"client's certificate " + EXPIRED, l + "\n")
                            for l in lines), lines)

    def test_64_mib_both_ways_and_half_close_through_socat(self):
        # socat's TLS client sends a file and ends its side; the bridge
        # passes it to a plain echo server, which echoes all and ends too.
        echo = socket.socket()
        echo.bind(("127.0.0.1", 0))
        echo.listen(1)
        self.addCleanup(echo.close)

        def serve_echo():
            c, _ = echo.accept()
            while True:
                d = c.recv(1 << 16)
                if not d:
                    break
                c.sendall(d)
            c.shutdown(socket.SHUT_WR)  # the end arrived: ours follows
            c.close()
        threading.Thread(target=serve_echo, daemon=True).start()
        h = Host(server_tls(), "tcp:127.0.0.1:%d" % echo.getsockname()[1], command="bridge")
        self.addCleanup(h.stop)
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        src, dst = os.path.join(d, "in"), os.path.join(d, "out")
        with open(src, "wb") as f:
            f.write(os.urandom(64 << 20))
        p = subprocess.run(["socat", "-t", "30", "-b", "65536",
                            "OPENSSL:127.0.0.1:%d,cafile=%s,commonname=localhost" %
                            (h.port, cert("ca.pem")),
                            "OPEN:%s,rdonly!!CREATE:%s" % (src, dst)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, (p.stderr, h.lines))
        self.assertEqual(os.path.getsize(dst), 64 << 20)
        with open(src, "rb") as a, open(dst, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the bytes differ")
        self.assertEqual(h.proc.wait(LIMIT), 0, h.lines)

    def test_an_end_that_comes_with_the_last_data_goes_on_and_comes_back(self):
        # python's unwrap sends close_notify right after the data, often in
        # one read, and waits for the bridge's own close_notify (a program
        # that answers nothing, so that no data comes after ours).
        h = Host(server_tls(), "exec:" + PY, "-c", "import sys; sys.stdin.read()",
                    command="bridge")
        self.addCleanup(h.stop)
        s = tls_connect(h.port)
        s.sendall(b"last words\n")
        raw = s.unwrap()  # raises on a time-out
        raw.close()
        self.assertEqual(h.proc.wait(LIMIT), 0, h.lines)

    def test_serve_relay_with_tls(self):
        h = Host(server_tls(), "--relay", "--", "cat")
        self.addCleanup(h.stop)
        socks = [tls_connect(h.port) for _ in range(5)]
        for i, s in enumerate(socks):
            s.sendall(b"caller %d\n" % i)
        for i, s in enumerate(socks):
            self.assertIn(b"caller %d" % i, recv_until(s, lambda d: b"\n" in d))
            s.close()
        self.assertEqual(len(h.sessions(5)), 5)
        p = subprocess.run([COMLINK, "serve", server_tls(), "--", "cat"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"needs --relay", p.stderr)

    def test_a_stalled_handshake_holds_nobody_else(self):
        h = Host(server_tls(extra=",share"), "exec:cat", command="bridge")
        self.addCleanup(h.stop)
        stalled = h.connect()  # connects and says nothing
        stalled.sendall(b"\x16\x03\x01")  # half a record header
        s = tls_connect(h.port)
        s.sendall(b"not held\n")
        self.assertIn(b"not held", recv_until(s, lambda d: b"held" in d))
        s.close()
        stalled.close()

    def test_keys_and_files_others_can_read_are_refused(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        loose = os.path.join(d, "loose.key")
        shutil.copy(cert("server.key"), loose)
        os.chmod(loose, 0o644)
        p = subprocess.run([COMLINK, "bridge", "listen:127.0.0.1:0,tls,cert=%s,key=%s" %
                            (cert("server.pem"), loose), "exec:cat"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"may be read by group or others", p.stderr)
        users = os.path.join(d, "users")
        with open(users, "w") as f:
            f.write("alice:" + hash_of("pw") + "\n")
        os.chmod(users, 0o644)
        p = subprocess.run([COMLINK, "bridge", "listen:127.0.0.1:0,users=" + users, "exec:cat"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"may be read by others", p.stderr)
        p = subprocess.run([COMLINK, "bridge", "listen:2323,users=" + users, "exec:cat"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"wants ,tls", p.stderr)


def hash_of(password, method=()):
    p = subprocess.run([COMLINK, "passwd", *method, "x"], input=password.encode() + b"\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT, check=True)
    return p.stdout.decode().strip().split(":", 1)[1]


def slow_hash(password):
    """A yescrypt hash with the most work a users file takes ($y$jAT$, about
    30 ms a check here), through the system's crypt(3)."""
    lib = ctypes.CDLL(ctypes.util.find_library("crypt"))
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), b"$y$jAT$abcdefghijklmnop$").decode()


def users_file(test, hashes=None, **users):
    d = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, d)
    path = os.path.join(d, "users")
    with open(path, "w") as f:
        for name, pw in users.items():
            f.write("%s:%s\n" % (name, (hashes or hash_of)(pw)))
    os.chmod(path, 0o600)
    return path


def prompted(socks, what, limit=LIMIT):
    """Waits (at most limit in all) for what on each socket; the sockets that
    got it, and what the others got (closed or silent)."""
    deadline = time.time() + limit
    got, rest = [], {}
    for s in socks:
        data = recv_until(s, lambda d: what in d, max(0.1, deadline - time.time()))
        if what in data:
            got.append(s)
        else:
            rest[s] = data
    return got, rest


# A device that says what it got, a line a read.
DEVICE = ["exec:" + PY, "-c", "import os\nos.write(1, b'device ready\\r\\n')\nwhile True:\n"
          "    d = os.read(0, 4096)\n    if not d: break\n"
          "    os.write(1, b'rx:' + d.hex().encode() + b'\\r\\n')\n"]


def rx(data):
    return b"".join(bytes.fromhex(x.decode()) for x in re.findall(rb"rx:([0-9a-f]+)", data))


class Logins(unittest.TestCase):
    def test_passwd_makes_hashes_that_are_not_the_password(self):
        for method, prefix in (((), "$y$"), (("--sha512",), "$6$")):
            h = hash_of("s3cret", method)
            self.assertTrue(h.startswith(prefix), h)
            self.assertNotIn("s3cret", h)
            self.assertNotEqual(h, hash_of("s3cret", method))  # a fresh salt

    def login(self, port, name, pw, ctx=None, telnet=False, source=None):
        s = tls_connect(port, ctx, source=source) if ctx else socket.create_connection(
            ("127.0.0.1", port), timeout=LIMIT, source_address=(source, 0) if source else None)
        got = recv_until(s, lambda d: b"login: " in d)
        self.assertIn(b"login: ", got)
        if telnet:
            self.assertIn(b"\xff\xfb\x01", got)  # IAC WILL ECHO: the client echoes nothing
        s.sendall(name + b"\r\n")
        got = recv_until(s, lambda d: b"password: " in d)
        if telnet:
            self.assertIn(name, got)  # the name is echoed
        s.sendall(pw + b"\r\n")
        return s

    def test_telnet_login_over_tls_then_the_session(self):
        users = users_file(self, alice="wonderland")
        h = Host(server_tls(extra=",telnet,share,users=" + users), *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        s = self.login(h.port, b"alice", b"wonderland", client_ctx(), telnet=True)
        got = recv_until(s, lambda d: b"device ready" in d)
        self.assertNotIn(b"wonderland", got)  # the password is never echoed
        s.sendall(b"hello\r")
        got = recv_until(s, lambda d: b"hello" in rx(d))
        self.assertIn(b"hello", rx(got))
        self.assertNotIn(b"wonderland", rx(got))  # nor passed on
        lines = h.wait_for(lambda ls: any("logged in as alice" in l for l in ls))
        self.assertTrue(any("logged in as alice" in l for l in lines))
        s.close()

    def test_failures_are_logged_delayed_and_end_after_three(self):
        users = users_file(self, alice="wonderland")
        h = Host("listen:127.0.0.1:0,keep,users=" + users, *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        s = self.login(h.port, b"alice", b"wrong-one")
        self.assertIn(b"login incorrect", recv_until(s, lambda d: b"login: " in d))
        s.sendall(b"alice\r\n")
        recv_until(s, lambda d: b"password: " in d)
        t = time.time()
        s.sendall(b"wrong-two\r\n")
        got = recv_until(s, lambda d: b"login: " in d)
        self.assertIn(b"login incorrect", got)
        self.assertGreaterEqual(time.time() - t, 0.9)  # the second failure waits a second
        s.sendall(b"bob\r\n")
        recv_until(s, lambda d: b"password: " in d)
        s.sendall(b"wrong-three\r\n")
        self.assertTrue(closed_by_peer(s, LIMIT))
        lines = h.wait_for(lambda ls: sum("failed login" in l for l in ls) >= 3)
        fails = [l for l in lines if "failed login" in l]
        self.assertEqual(len(fails), 3, lines)
        self.assertTrue(all(re.search(r"127\.0\.0\.1:\d+: failed login as '(alice|bob)'", l)
                            for l in fails), fails)
        self.assertFalse(any("wrong-" in l for l in lines), lines)
        refused = s
        # The address still waits: the next caller's prompt comes late.
        s = socket.create_connection(("127.0.0.1", h.port), timeout=LIMIT)
        self.assertIn(b"wait", recv_until(s, lambda d: b"wait" in d))
        s.close()
        # The refused one stayed connected: it is closed in a closing
        # connection's time, and is no login that ran out of time.
        lines = h.wait_for(lambda ls: any("no login in" in l for l in ls), 3)
        self.assertFalse(any("no login in" in l for l in lines), lines)
        refused.close()

    def test_a_key_typed_during_a_burst_of_logins_reaches_the_device_promptly(self):
        users = users_file(self, hashes=slow_hash, alice="wonderland")
        h = Host("listen:127.0.0.1:0,share,users=" + users, *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        writer = self.login(h.port, b"alice", b"wonderland")
        self.addCleanup(writer.close)
        recv_until(writer, lambda d: b"device ready" in d)
        # Callers from addresses of their own (no delay between their tries)
        # at their password prompts, each password a costly hash for the
        # host to check: half of them at once, the rest while the host is
        # busy with those, and the key once the first half is answered,
        # while the host is still busy with the rest.
        callers = [from_address("127.0.1.%d" % (i + 1), h.port) for i in range(8)]
        for s in callers:
            self.addCleanup(s.close)
            self.assertIn(b"login: ", recv_until(s, lambda d: b"login: " in d))
            s.sendall(b"bob\r\n")
        for s in callers:
            self.assertIn(b"password: ", recv_until(s, lambda d: b"password: " in d))
        first, rest = callers[:4], callers[4:]
        for s in first:
            s.sendall(b"wrong\r\n")
        time.sleep(0.05)
        for s in rest:
            s.sendall(b"wrong\r\n")
        for s in first:
            self.assertIn(b"login incorrect", recv_until(s, lambda d: b"incorrect" in d))
        writer.sendall(b"k")
        for s in rest:
            self.assertIn(b"login incorrect", recv_until(s, lambda d: b"incorrect" in d))
        # Once they are answered the host is idle, and the key goes on
        # promptly: it waited for the writer's next input before.
        got = recv_until(writer, lambda d: b"k" in rx(d), 5)
        self.assertEqual(rx(got), b"k")

    def test_comlink_at_both_ends_telnet_over_tls(self):
        # The client side logs in through its terminal's bytes: stdio here.
        users = users_file(self, dave="pw-of-dave")
        h = Host(server_tls(extra=",telnet,users=" + users), *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        p = subprocess.Popen([COMLINK, "bridge", "stdio", "tcp:localhost:%d,tls,telnet,ca=%s" %
                              (h.port, cert("ca.pem"))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(),
                                 [f.close() for f in (p.stdin, p.stdout, p.stderr)]))
        os.set_blocking(p.stdout.fileno(), False)
        got = b""

        def until(what):
            nonlocal got
            deadline = time.time() + LIMIT
            while what not in got and time.time() < deadline:
                try:
                    got += os.read(p.stdout.fileno(), 4096)
                except BlockingIOError:
                    time.sleep(0.02)
            return what in got
        self.assertTrue(until(b"login: "), got)
        p.stdin.write(b"dave\r")
        p.stdin.flush()
        self.assertTrue(until(b"password: "), got)
        p.stdin.write(b"pw-of-dave\r")
        p.stdin.flush()
        self.assertTrue(until(b"device ready"), got)
        p.stdin.write(b"\xffbyte 255\r")  # doubled on the wire, one byte at the device
        p.stdin.flush()
        self.assertTrue(until(b"rx:ff"), got)
        self.assertIn(b"\xffbyte 255", rx(got))

    def test_on_a_web_listener_a_silent_caller_is_asked_once_it_speaks(self):
        # A browser's spare connection says nothing too: it must get no
        # prompt, which it would take for the answer to its next request.
        users = users_file(self, erin="pw")
        for telnet in (True, False):
            with self.subTest(telnet=telnet):
                h = Host("listen:127.0.0.1:0,http,users=%s%s" % (users, ",telnet" * telnet),
                            *DEVICE, command="bridge")
                self.addCleanup(h.stop)
                s = h.connect()
                got = recv_until(s, lambda d: False, 0.8)
                self.assertNotIn(b"login", got)
                self.assertEqual(got.startswith(b"\xff"), telnet, got)  # telnet's offers only
                s.sendall(b"\xff\xfd\x01" if telnet else b"\r")  # DO ECHO, or a key
                self.assertIn(b"login: ", recv_until(s, lambda d: b"login: " in d))
                s.close()

    def test_guesses_from_one_address_are_judged_one_at_a_time_across_its_connections(self):
        users = users_file(self, alice="wonderland")
        hosts = (("bridge", ("listen:127.0.0.1:0,share,users=" + users, *DEVICE)),
                 ("serve", ("listen:127.0.0.1:0,users=" + users, "--relay", "--", "cat")))
        for command, args in hosts:
            with self.subTest(command=command):
                h = Host(*args, command=command)
                self.addCleanup(h.stop)
                socks = [h.connect() for _ in range(30)]
                for s in socks:
                    self.addCleanup(s.close)
                asked, _ = prompted(socks, b"login: ")
                self.assertGreaterEqual(len(asked), 8)  # serve greets 8 from one address
                for s in asked:
                    s.sendall(b"alice\r\n")
                asked, _ = prompted(asked, b"password: ")
                self.assertGreaterEqual(len(asked), 8)
                t = time.time()
                for i, s in enumerate(asked):
                    s.sendall(b"guess-%d\r\n" % i)
                # One at a time: none after the first failure, then 1 s, 2 s,
                # 4 s: at most 3 judged in the first 3 s, however many guess.
                lines = h.wait_for(lambda ls: sum("failed login" in l for l in ls) >= 1)
                time.sleep(max(0.0, t + 2.5 - time.time()))
                lines = h.wait_for(lambda ls: False, 0)
                elapsed = time.time() - t
                judged = sum("failed login" in l for l in lines)
                self.assertGreaterEqual(judged, 1, lines)
                if elapsed < 3.0:
                    self.assertLessEqual(judged, 3, lines)
                self.assertLessEqual(judged, 2 + (elapsed >= 1) + (elapsed >= 3) + (elapsed >= 7))
                # Said once for the address, not once a connection.
                held = [l for l in lines if "held back" in l]
                self.assertEqual(len(held), 1, lines)
                self.assertIn("logins from 127.0.0.1 are held back", held[0])

    def test_a_guessing_flood_leaves_a_logged_in_sessions_echo_prompt(self):
        # Each check takes the most a users file allows (about 30 ms here):
        # 60 addresses with two guesses each are seconds of hashing.
        users = users_file(self, slow_hash, alice="wonderland")
        h = Host("listen:127.0.0.1:0,share,users=" + users, *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        me = self.login(h.port, b"alice", b"wonderland")
        self.addCleanup(me.close)
        self.assertIn(b"device ready", recv_until(me, lambda d: b"device ready" in d))
        flood = [socket.create_connection(("127.0.0.1", h.port), timeout=LIMIT,
                                          source_address=("127.0.0.%d" % (i + 2), 0))
                 for i in range(60)]
        for s in flood:
            self.addCleanup(s.close)
        asked, _ = prompted(flood, b"login: ")
        for s in asked:
            s.sendall(b"alice\r\n")
        asked, _ = prompted(asked, b"password: ")
        self.assertEqual(len(asked), 60)
        for s in asked:
            s.sendall(b"wrong-1\r\nalice\r\nwrong-2\r\n")
        worst, n = 0.0, 0
        deadline = time.time() + 3
        while time.time() < deadline:
            n += 1
            t = time.time()
            me.sendall(b"%d\r" % n)
            got = recv_until(me, lambda d: b"rx:" in d and d.endswith(b"\r\n"))
            self.assertIn(b"rx:", got)
            worst = max(worst, time.time() - t)
            time.sleep(0.05)
        # It cost its guessers only, and it was real.
        self.assertLess(worst, 1.0, "an echo took %.2f s during the flood" % worst)
        lines = h.wait_for(lambda ls: sum("failed login" in l for l in ls) >= 120)
        self.assertEqual(sum("failed login" in l for l in lines), 120)

    def test_serve_starts_no_program_before_the_handshake_and_the_login(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        starts = os.path.join(d, "starts")
        users = users_file(self, bob="builder")
        h = Host(server_tls(extra=",users=" + users), "--relay", "--max", "1", "--", "sh",
                    "-c", "echo started >> %s; exec cat" % starts)
        self.addCleanup(h.stop)
        # Half a ClientHello each: 30 callers that never finish their handshake.
        stalled = [h.connect() for _ in range(30)]
        for s in stalled:
            self.addCleanup(s.close)
            s.sendall(b"\x16\x03\x01")
        lines = h.wait_for(lambda ls: any("turned away" in l for l in ls))
        # Past the 8 greeted from one address: closed, with nothing said in
        # plain text on a TLS port; said once in the log.
        kept, rest = prompted(stalled, b"\x00", 1.0)
        self.assertEqual(kept, [])
        self.assertTrue(all(got == b"" for got in rest.values()), rest)
        turned = [l for l in lines if "turned away" in l]
        self.assertEqual(len(turned), 1, lines)
        self.assertIn("8 callers from 127.0.0.1", turned[0])
        # Neither stalled handshakes nor a caller in its login started a
        # program, nor did they take the one slot of --max.
        idle = tls_connect(h.port, source="127.0.0.3")
        self.addCleanup(idle.close)
        self.assertIn(b"login: ", recv_until(idle, lambda d: b"login: " in d))
        s = self.login(h.port, b"bob", b"builder", client_ctx(), source="127.0.0.2")
        self.addCleanup(s.close)
        s.sendall(b"echoed by cat\n")
        self.assertIn(b"echoed by cat", recv_until(s, lambda d: b"echoed by cat" in d))
        with open(starts) as f:
            self.assertEqual(f.read(), "started\n")
        # The slot is taken now: the next caller through is told so inside TLS.
        late = self.login(h.port, b"bob", b"builder", client_ctx(), source="127.0.0.4")
        self.addCleanup(late.close)
        self.assertIn(b"busy", recv_until(late, lambda d: b"busy" in d))
        with open(starts) as f:
            self.assertEqual(f.read(), "started\n")

    @unittest.skipUnless(SLOWSHIM, "wants slowshim.so after COMLINK")
    def test_a_handshake_through_in_its_first_step_is_asked_to_log_in_all_the_same(self):
        # The caller's hello waits when its connection is taken, and its
        # answer comes back while the server's first step of the handshake
        # still runs, as on a loaded host: the login must still come.
        users = users_file(self, bob="builder")
        env = dict(os.environ, LD_PRELOAD=SLOWSHIM, SLOWSHIM_MS="300",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        hosts = (("serve", (server_tls(extra=",users=" + users), "--relay", "--", "cat")),
                 ("bridge", (server_tls(extra=",users=" + users), "exec:cat")))
        for command, args in hosts:
            with self.subTest(command=command):
                h = Host(*args, command=command, env=env)
                self.addCleanup(h.stop)
                s = tls_connect(h.port)
                self.addCleanup(s.close)
                s.sendall(b"bob\r\n")  # the name, or what cat would echo
                got = recv_until(s, lambda d: b"password: " in d or b"bob" in d)
                self.assertIn(b"password: ", got)
                self.assertNotIn(b"bob", got)

    def test_serve_relay_asks_before_the_program_is_reached(self):
        users = users_file(self, bob="builder")
        h = Host(server_tls(extra=",users=" + users), "--relay", "--", "cat")
        self.addCleanup(h.stop)
        s = self.login(h.port, b"bob", b"builder", client_ctx())
        s.sendall(b"echoed by cat\n")
        self.assertIn(b"echoed by cat", recv_until(s, lambda d: b"echoed by cat" in d))
        s.close()


class Callers(unittest.TestCase):
    """Connections that wait on a shared listener (in their TLS handshake,
    their login, or saying nothing to a web terminal) from one address and
    then from others."""

    def test_the_callers_of_one_address_never_keep_out_another(self):
        users = users_file(self, alice="wonderland")

        def over_tls(port):
            s = client_ctx().wrap_socket(from_address("127.0.0.2", port),
                                         server_hostname="localhost")
            s.sendall(b"over tls\r")
            self.assertIn(b"over tls", rx(recv_until(s, lambda d: b"over tls" in rx(d))))
            return s

        def web_login_page(port):
            s = from_address("127.0.0.2", port)
            s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            self.assertTrue(recv_until(s, lambda d: b"</html>" in d).startswith(b"HTTP/1.1 200"))
            return s

        def login(port):
            s = from_address("127.0.0.2", port)
            self.assertIn(b"login: ", recv_until(s, lambda d: b"login: " in d))
            s.sendall(b"alice\r\n")
            self.assertIn(b"password: ", recv_until(s, lambda d: b"password: " in d))
            s.sendall(b"wonderland\r\n")
            self.assertIn(b"device ready", recv_until(s, lambda d: b"device ready" in d))
            s.sendall(b"logged in\r")
            self.assertIn(b"logged in", rx(recv_until(s, lambda d: b"logged in" in rx(d))))
            return s

        # The listener; what each waiting caller sends (the start of a TLS
        # record, or nothing); how a caller of another address is served;
        # whether the callers wait long enough to see the oldest dropped
        # for it (a handshake may time out meanwhile on a loaded machine).
        for listen, says, served, long_wait in (
                (server_tls(extra=",share"), b"\x16\x03\x01", over_tls, False),
                ("listen:127.0.0.1:0,http,users=" + users, b"", web_login_page, True),
                ("listen:127.0.0.1:0,share,users=" + users, b"", login, True)):
            with self.subTest(listen=listen):
                h = Host(listen, *DEVICE, command="bridge")
                self.addCleanup(h.stop)
                waiting = []
                # One address opens many; three more open their share each,
                # which fills every place.
                for source, n in (("127.0.0.1", 100), ("127.0.0.3", 16), ("127.0.0.4", 16),
                                  ("127.0.0.5", 16)):
                    for _ in range(n):
                        s = from_address(source, h.port)
                        self.addCleanup(s.close)
                        if says:
                            s.sendall(says)
                        waiting.append(s)
                s = served(h.port)
                s.close()
                # Each address past its share was turned away at once.
                lines = h.wait_for(lambda ls: sum("turned away" in l for l in ls) >= 84)
                self.assertEqual(sum("16 connections from its address wait already" in l
                                     for l in lines), 84, lines[-3:])
                if long_wait:
                    oldest = "127.0.0.1:%d dropped for 127.0.0.2:" % waiting[0].getsockname()[1]
                    lines = h.wait_for(lambda ls: any(oldest in l for l in ls))
                    self.assertTrue(any(oldest in l for l in lines), lines[-3:])
                for s in waiting:
                    s.close()
                h.stop()


class Browser(unittest.TestCase):
    """The web terminal over https with a login, in headless Chromium
    with the test CA trusted."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.home = tempfile.mkdtemp()
        nss = os.path.join(cls.home, ".pki", "nssdb")
        os.makedirs(nss)
        sh("certutil", "-N", "-d", "sql:" + nss, "--empty-password")
        sh("certutil", "-A", "-d", "sql:" + nss, "-n", "comlink test CA", "-t", "C,,",
           "-i", cert("ca.pem"))
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1200,800", "--user-data-dir=" + os.path.join(cls.home, "p")):
            opts.add_argument(a)
        env = dict(os.environ, HOME=cls.home)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env),
                                      options=opts)
        cls.driver.set_page_load_timeout(LIMIT)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.home, ignore_errors=True)

    def wait(self, pred, limit=LIMIT):
        deadline = time.time() + limit
        while time.time() < deadline:
            try:
                v = pred()
                if v:
                    return v
            except Exception:  # the page is loading
                pass
            time.sleep(0.1)
        return pred()

    def test_login_over_plain_http_on_loopback(self):
        # No Secure cookie there: a browser keeps none from http://.
        from selenium.webdriver.common.by import By
        users = users_file(self, frank="pw-frank")
        h = Host("listen:127.0.0.1:0,http,users=" + users, *DEVICE, command="bridge")
        self.addCleanup(h.stop)
        d = self.driver
        d.delete_all_cookies()
        d.get("http://127.0.0.1:%d/" % h.port)
        self.assertTrue(self.wait(lambda: "/login" in d.current_url), d.current_url)
        d.find_element(By.NAME, "name").send_keys("frank")
        d.find_element(By.NAME, "password").send_keys("pw-frank")
        d.find_element(By.CSS_SELECTOR, "button").click()
        self.assertTrue(self.wait(lambda: d.find_elements(By.CSS_SELECTOR, ".xterm")),
                        d.page_source[:500])
        cookie = d.get_cookie("comlink_session")
        self.assertTrue(cookie["httpOnly"] and not cookie["secure"], cookie)

    def test_login_then_terminal_over_https(self):
        from selenium.webdriver.common.by import By
        users = users_file(self, carol="s3cret")
        h = Host(server_tls("listen:127.0.0.1:0", ",http,users=" + users), *DEVICE,
                    command="bridge")
        self.addCleanup(h.stop)
        d = self.driver
        d.delete_all_cookies()
        d.get("https://localhost:%d/" % h.port)
        self.assertTrue(self.wait(lambda: "/login" in d.current_url), d.current_url)
        d.find_element(By.NAME, "name").send_keys("carol")
        d.find_element(By.NAME, "password").send_keys("wrong")
        d.find_element(By.CSS_SELECTOR, "button").click()
        self.assertTrue(self.wait(lambda: d.find_elements(By.ID, "failed")))
        time.sleep(1.1)  # the address's delay after a failure
        d.find_element(By.NAME, "name").send_keys("carol")
        d.find_element(By.NAME, "password").send_keys("s3cret")
        d.find_element(By.CSS_SELECTOR, "button").click()
        self.assertTrue(self.wait(lambda: d.find_elements(By.CSS_SELECTOR, ".xterm")),
                        d.page_source[:500])
        cookie = d.get_cookie("comlink_session")
        self.assertTrue(cookie["httpOnly"] and cookie["secure"], cookie)
        self.assertEqual(cookie["sameSite"], "Strict")
        text = lambda: d.execute_script(  # noqa: E731
            "const b = window.comlinkTerminal && window.comlinkTerminal.buffer.active; if (!b) return '';"
            "let s = ''; for (let i = 0; i < b.length; i++) s += b.getLine(i).translateToString()"
            " + '\\n'; return s;")
        self.wait(lambda: "device ready" in text())
        d.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").send_keys("hi")
        self.assertTrue(self.wait(lambda: "rx:6869" in text() or "rx:68" in text()), text())
        lines = h.wait_for(lambda ls: any("logged in as carol (web)" in l for l in ls))
        self.assertTrue(any("failed login as 'carol' (web)" in l for l in lines), lines)
        self.assertFalse(any("s3cret" in l or "wrong" in l.split("as")[-1] for l in lines))
        # A WebSocket from another site's page is refused, cookie or not;
        # without the cookie there is none either.
        good = "comlink_session=" + cookie["value"]
        for origin, cookies, status in (("https://evil.example", good, b"403"),
                                        ("http://localhost:%d" % h.port, good, b"403"),
                                        ("https://localhost:%d" % h.port, "", b"401"),
                                        ("https://localhost:%d" % h.port, good, b"101")):
            with self.subTest(origin=origin, cookie=bool(cookies)):
                s = tls_connect(h.port)
                s.sendall(("GET /ws HTTP/1.1\r\nHost: localhost:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n%s\r\n"
                           % (h.port, origin, "Cookie: %s\r\n" % cookies if cookies else "")
                           ).encode())
                got = recv_until(s, lambda d: b"\r\n\r\n" in d)
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got[:100])
                s.close()


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp()
    make_certs(CERTS)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
