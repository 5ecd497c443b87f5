"""End-to-end tests of comlink send and comlink receive: XMODEM and YMODEM
against lrzsz (sx, rx, sb, rb) on the other end of a pty pair, through a
line that drops and corrupts bytes, and against a bootloader-like receiver
written here.

Usage: transfer_test.py COMLINK [unittest arguments]"""
import os
import random
import select
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

COMLINK = harness.take_command()
LIMIT = harness.LIMIT = 120  # seconds: no transfer here takes longer

SOH, STX, EOT, ACK, NAK, CAN = 1, 2, 4, 6, 0x15, 0x18


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


class Line:
    """A pty pair: comlink opens `name`; the peer gets `peer`, a descriptor
    of the other end. With noise, the two ends are two pty pairs and a
    thread between them drops and corrupts bytes (seeded)."""

    def __init__(self, noise=0.0, seed=1):
        self.fds = []
        m1, s1 = self.pair()
        self.name = os.ttyname(s1)
        self.stop = threading.Event()
        self.hurt = 0
        if not noise:
            self.peer = m1
            return
        m2, s2 = self.pair()
        self.peer = s2
        # One generator a direction: which bytes are hurt then depends on
        # each stream alone, not on how the two interleave, and a run
        # meets the same damage every time.
        self.rngs = {m1: random.Random(seed), m2: random.Random(seed * 7919 + 1)}
        self.noise = noise
        self.thread = threading.Thread(target=self.carry, args=(m1, m2), daemon=True)
        self.thread.start()

    def pair(self):
        p = harness.Pty(hold_slave=True)
        self.fds += [p.master, p.slave]
        return p.master, p.slave

    def spoil(self, data, rng):
        out = bytearray()
        for b in data:
            r = rng.random()
            if r < self.noise / 2:
                self.hurt += 1
                continue
            if r < self.noise:
                self.hurt += 1
                b ^= 1 << rng.randrange(8)
            out.append(b)
        return bytes(out)

    def carry(self, a, b):
        while not self.stop.is_set():
            r, _, _ = select.select([a, b], [], [], 0.1)
            for fd in r:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    continue
                other = b if fd == a else a
                data = self.spoil(data, self.rngs[fd])
                while data:
                    try:
                        data = data[os.write(other, data):]
                    except BlockingIOError:
                        time.sleep(0.001)
                    except OSError:
                        break

    def close(self):
        self.stop.set()
        if hasattr(self, "thread"):
            self.thread.join(5)
        for fd in self.fds:
            os.close(fd)


class Transfer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make(self, name, size, seed=0):
        rng = random.Random(seed or size)
        data = bytes(rng.getrandbits(8) for _ in range(size)) if size < 50000 else \
            os.urandom(size)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return data

    def line(self, **kw):
        line = Line(**kw)
        self.addCleanup(line.close)
        return line

    def run_pair(self, peer, ours, line, cwd):
        """The peer program on its end of the line and comlink on the other;
        returns both statuses and comlink's stderr."""
        p = subprocess.Popen(peer, stdin=line.peer, stdout=line.peer, stderr=subprocess.DEVNULL,
                             cwd=cwd)
        try:
            c = subprocess.run([COMLINK, *ours, "serial:" + line.name], capture_output=True,
                               timeout=LIMIT, cwd=cwd)
            rc = p.wait(timeout=LIMIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return rc, c.returncode, c.stderr.decode(errors="replace")

    def assertSent(self, peer, peer_rc, rc, err):
        """Both ends say the transfer went whole; or, with lrzsz's rx, rx
        does and comlink says it cannot tell. rx empties its end both ways
        as it leaves, and on a pty, where a write reaches the other end a
        moment later, its last ACK sometimes goes with it: the EOT then has
        no answer. The caller checks what rx wrote."""
        self.assertEqual(peer_rc, 0, err)
        if rc and peer == "rx":
            self.assertIn("no answer to the end of the file (EOT) after 10 tries: the receiver "
                          "may have it whole, or not", err)
            return
        self.assertEqual(rc, 0, err)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def test_each_protocol_both_ways_against_lrzsz(self):
        data = self.make("file.bin", 1 << 20)
        small = self.make("small.bin", 3000)
        os.mkdir(self.path("in"))
        cases = [
            ("xmodem", ["sx", "file.bin"], ["receive", "--protocol", "xmodem", "in/x.bin"]),
            ("xmodem-1k", ["sx", "-k", "file.bin"], ["receive", "--protocol", "xmodem-1k",
                                                      "in/k.bin"]),
            ("ymodem", ["sb", "file.bin", "small.bin"], ["receive", "--protocol", "ymodem", "in"]),
            ("xmodem", ["rx", "-c", "in/rx.bin"], ["send", "--protocol", "xmodem", "file.bin"]),
            ("xmodem-1k", ["rx", "-c", "in/rk.bin"], ["send", "--protocol", "xmodem-1k",
                                                       "file.bin"]),
            ("zmodem", ["sz", "file.bin", "small.bin"], ["receive", "--protocol", "zmodem", "zin"]),
        ]
        os.mkdir(self.path("zin"))
        for proto, peer, ours in cases:
            with self.subTest(proto=proto, peer=peer[0]):
                peer_rc, rc, err = self.run_pair(peer, ours, self.line(), self.dir)
                self.assertSent(peer[0], peer_rc, rc, err)
                if not rc:
                    self.assertIn("comlink: %s" % ("received" if ours[0] == "receive" else "sent"),
                                  err)
        self.assertEqual(self.read("in", "x.bin"), data)
        self.assertEqual(self.read("in", "k.bin"), data)
        self.assertEqual(self.read("in", "file.bin"), data)
        self.assertEqual(self.read("in", "small.bin"), small)
        self.assertEqual(self.read("in", "rx.bin"), data)
        self.assertEqual(self.read("in", "rk.bin"), data)
        self.assertEqual(self.read("zin", "file.bin"), data)
        self.assertEqual(self.read("zin", "small.bin"), small)
        # YMODEM to rb and ZMODEM to rz, which keep the names.
        for proto, peer in (("ymodem", "rb"), ("zmodem", "rz")):
            os.mkdir(self.path(peer))
            peer_rc, rc, err = self.run_pair([peer], ["send", "--protocol", proto,
                                                      self.path("file.bin"),
                                                      self.path("small.bin")],
                                             self.line(), self.path(peer))
            self.assertEqual((peer_rc, rc), (0, 0), err)
            self.assertIn("sent 2 files: 1051576 bytes", err)
            self.assertEqual(self.read(peer, "file.bin"), data)
            self.assertEqual(self.read(peer, "small.bin"), small)

    def test_a_line_that_drops_and_corrupts_bytes(self):
        data = self.make("file.bin", 128 << 10)
        os.mkdir(self.path("in"))
        # One byte in 20000 dropped or changed: most 1K blocks pass, some do not.
        line = self.line(noise=1 / 20000, seed=5)
        peer_rc, rc, err = self.run_pair(["sb", "file.bin"], ["receive", "--protocol", "ymodem",
                                                             "in"], line, self.dir)
        self.assertEqual((peer_rc, rc), (0, 0), err)
        self.assertEqual(self.read("in", "file.bin"), data)
        self.assertGreater(line.hurt, 0)
        line = self.line(noise=1 / 20000, seed=6)
        peer_rc, rc, err = self.run_pair(["rx", "-c", "in/rx.bin"],
                                         ["send", "--protocol", "xmodem-1k", "file.bin"], line,
                                         self.dir)
        self.assertSent("rx", peer_rc, rc, err)
        self.assertEqual(self.read("in", "rx.bin"), data)
        self.assertRegex(err, r"[1-9]\d* retries")
        # ZMODEM both ways: a bad subpacket brings a ZRPOS, and the rest
        # comes again from there.
        os.mkdir(self.path("zin"))
        line = self.line(noise=1 / 20000, seed=7)
        peer_rc, rc, err = self.run_pair(["sz", "file.bin"], ["receive", "--protocol", "zmodem",
                                                             "zin"], line, self.dir)
        self.assertEqual((peer_rc, rc), (0, 0), err)
        self.assertEqual(self.read("zin", "file.bin"), data)
        os.mkdir(self.path("rz"))
        line = self.line(noise=1 / 20000, seed=8)
        peer_rc, rc, err = self.run_pair(["rz"], ["send", "--protocol", "zmodem",
                                                  self.path("file.bin")], line, self.path("rz"))
        self.assertEqual((peer_rc, rc), (0, 0), err)
        self.assertEqual(self.read("rz", "file.bin"), data)
        self.assertRegex(err, r"[1-9]\d* retries")
        self.assertIn(" 131072 bytes in ", err)  # what came again counts once

    def bootloader(self, fd, crc, data_out, fail_block=None, calls=None):
        """A receiver as a boot ROM has it: calls C (or NAK for checksums)
        every second until a block comes, checks each block, NAKs one once if
        asked, ACKs the EOT."""
        start = time.time()
        buf = b""
        expect = 1
        failed = False
        while time.time() - start < LIMIT:
            if expect == 1 and not buf:
                os.write(fd, b"C" if crc else bytes([NAK]))
                if calls is not None:
                    calls.append(time.time())
            r, _, _ = select.select([fd], [], [], 1.0)
            if not r:
                continue
            buf += os.read(fd, 4096)
            while buf:
                if buf[0] == EOT:
                    os.write(fd, bytes([ACK]))
                    return True
                size = 128 if buf[0] == SOH else 1024 if buf[0] == STX else None
                if size is None:
                    return False
                whole = 3 + size + (2 if crc else 1)
                if len(buf) < whole:
                    break
                block, buf = buf[:whole], buf[whole:]
                body = block[3:3 + size]
                check = crc16(body) == int.from_bytes(block[-2:], "big") if crc else \
                    sum(body) & 0xFF == block[-1]
                if block[1] != expect or block[1] + block[2] != 255 or not check:
                    return False
                if fail_block == expect and not failed:
                    failed = True
                    os.write(fd, bytes([NAK]))
                    continue
                data_out.append(body)
                expect = (expect + 1) & 0xFF
                os.write(fd, bytes([ACK]))
        return False

    def test_a_bootloader_that_calls_with_c_or_nak(self):
        data = self.make("fw.bin", 5000)
        for crc, proto in ((True, "xmodem-1k"), (True, "xmodem"), (False, "xmodem")):
            with self.subTest(crc=crc, proto=proto):
                line = self.line()
                got, calls = [], []
                ok = []
                t = threading.Thread(target=lambda: ok.append(
                    self.bootloader(line.peer, crc, got, fail_block=2, calls=calls)))
                # The boot ROM is calling before comlink starts: a stale call
                # must not bring the first block twice.
                t.start()
                time.sleep(1.5)
                c = subprocess.run([COMLINK, "send", "--protocol", proto, self.path("fw.bin"),
                                    "serial:" + line.name], capture_output=True, timeout=LIMIT)
                t.join(LIMIT)
                self.assertEqual(ok, [True])
                self.assertEqual(c.returncode, 0, c.stderr)
                self.assertIn(b"1 retries", c.stderr)  # the block it refused once
                self.assertEqual(b"".join(got)[:len(data)], data)
                self.assertEqual(b"".join(got)[len(data):].strip(b"\x1a"), b"")
                self.assertGreaterEqual(len(calls), 2)

    def ymodem_sender(self, fd, name, claimed, data, said):
        """A YMODEM sender whose header names `claimed` bytes for a file of
        `data` (1 KiB blocks, CRC): what the receiver answered to its EOT
        goes to `said` ("ack" or "cancel")."""
        deadline = time.time() + LIMIT

        def want(*choices):
            while time.time() < deadline:
                r, _, _ = select.select([fd], [], [], 1.0)
                if r:
                    for b in os.read(fd, 1):
                        if b in choices:
                            return b
            return None

        def block(num, body):
            size = 128 if len(body) <= 128 else 1024
            body = body.ljust(size, b"\0" if num == 0 else b"\x1a")
            os.write(fd, bytes([SOH if size == 128 else STX, num, 255 - num]) + body +
                     crc16(body).to_bytes(2, "big"))

        if want(ord("C")) is None:
            return
        block(0, name.encode() + b"\0" + str(claimed).encode())
        if want(ACK) is None or want(ord("C")) is None:
            return
        for i in range(0, len(data), 1024):
            block(i // 1024 + 1, data[i:i + 1024])
            if want(ACK) is None:
                return
        os.write(fd, bytes([EOT]))
        answer = want(ACK, CAN)
        said.append({ACK: "ack", CAN: "cancel"}.get(answer))
        if answer == ACK and want(ord("C")) is not None:
            block(0, b"")
            want(ACK)

    def test_a_file_is_whole_only_at_the_size_its_header_named(self):
        data = self.make("part.bin", 3000)
        cases = [
            # claimed size, --keep-partial: status, what the peer heard, what is kept, said
            (10 ** 12, False, 1, "cancel", None,
             "big.bin came short: 3072 of the 1000000000000 bytes its header named"),
            (10 ** 12, True, 1, "cancel", data.ljust(3072, b"\x1a"),
             "kept what came of a file not whole: "),
            (2000, False, 0, "ack", data[:2000], "received 1 file: 2000 bytes"),
        ]
        for claimed, keep, status, heard, kept, said in cases:
            with self.subTest(claimed=claimed, keep=keep):
                out = tempfile.mkdtemp(dir=self.dir)
                line = self.line()
                answers = []
                t = threading.Thread(target=self.ymodem_sender,
                                     args=(line.peer, "big.bin", claimed, data, answers))
                t.start()
                c = subprocess.run([COMLINK, "receive", "--protocol", "ymodem"] +
                                   (["--keep-partial"] if keep else []) +
                                   [out, "serial:" + line.name], capture_output=True,
                                   timeout=LIMIT)
                t.join(LIMIT)
                err = c.stderr.decode()
                self.assertEqual(c.returncode, status, err)
                self.assertEqual(answers, [heard])
                self.assertIn(said, err)
                if kept is None:
                    self.assertEqual(os.listdir(out), [])
                else:
                    self.assertEqual(os.listdir(out), ["big.bin"])
                    with open(os.path.join(out, "big.bin"), "rb") as f:
                        self.assertEqual(f.read(), kept)

    def test_names_from_the_sender_stay_in_the_directory_and_nothing_is_replaced(self):
        os.mkdir(self.path("out"))
        os.mkdir(self.path("src"))
        data = self.make(os.path.join("src", "evil.txt"), 2000)
        # sb -f sends the name as written, "../" and all.
        peer_rc, rc, err = self.run_pair(["sb", "-f", "../src/evil.txt"],
                                         ["receive", "--protocol", "ymodem",
                                          self.path("out")], self.line(), self.path("out"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read("out", "evil.txt"), data)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["evil.txt"])
        # The same again: the file is there, and stays as it was.
        with open(self.path("out", "evil.txt"), "wb") as f:
            f.write(b"mine")
        peer_rc, rc, err = self.run_pair(["sb", "-f", "../src/evil.txt"],
                                         ["receive", "--protocol", "ymodem",
                                          self.path("out")], self.line(), self.path("out"))
        self.assertEqual(rc, 1)
        self.assertIn("is there already (--overwrite replaces it)", err)
        self.assertEqual(self.read("out", "evil.txt"), b"mine")
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["evil.txt"])
        peer_rc, rc, err = self.run_pair(["sb", "-f", "../src/evil.txt"],
                                         ["receive", "--overwrite", "--protocol", "ymodem",
                                          self.path("out")], self.line(), self.path("out"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.read("out", "evil.txt"), data)

    def test_a_transfer_broken_off_leaves_no_file_and_fails(self):
        self.make("file.bin", 1 << 20)
        os.mkdir(self.path("in"))
        line = self.line()
        p = subprocess.Popen(["sx", "file.bin"], stdin=line.peer, stdout=line.peer,
                             stderr=subprocess.DEVNULL, cwd=self.dir)
        c = subprocess.Popen([COMLINK, "receive", "--protocol", "xmodem", "in/x.bin",
                              "serial:" + line.name], stderr=subprocess.PIPE, cwd=self.dir)
        deadline = time.time() + LIMIT
        while time.time() < deadline and not os.listdir(self.path("in")):
            time.sleep(0.01)
        time.sleep(0.2)
        p.kill()  # the sender goes mid-way, and its end of the line with it
        p.wait()
        line.fds.remove(line.peer)
        os.close(line.peer)
        _, err = c.communicate(timeout=LIMIT)
        self.assertEqual(c.returncode, 1, err)
        self.assertIn(b"receive failed", err)
        self.assertEqual(os.listdir(self.path("in")), [])

    def test_bad_arguments(self):
        for args, said in ((["send", "serial:/dev/null"], "send wants a FILE"),
                           (["send", "--protocol", "kermit", "f", "serial:/dev/null"],
                            "bad value for --protocol: 'kermit'"),
                           (["send", "--protocol", "xmodem", "a", "b", "serial:/dev/null"],
                            "XMODEM sends one file"),
                           (["receive", "--protocol", "xmodem", "serial:/dev/null"],
                            "receive wants the FILE to write"),
                           (["receive", "/nonexistent", "serial:/dev/null"],
                            "is none"),
                           (["send", "f", "console"], "is none")):
            c = subprocess.run([COMLINK, *args], capture_output=True, timeout=LIMIT)
            self.assertEqual(c.returncode, 2, args)
            self.assertIn(said, c.stderr.decode(), args)
        c = subprocess.run([COMLINK, "send", self.path("missing"), "serial:/dev/null"],
                           capture_output=True, timeout=LIMIT)
        self.assertEqual(c.returncode, 1)
        self.assertIn(b"No such file or directory", c.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
