"""End-to-end tests of the web terminal (listen:...,http): the python
websockets client and raw sockets against its WebSocket and HTTP, and the
page itself in headless Chromium driven by Selenium, beside telnet and raw
clients of the same shared session.

Usage: web_test.py COMLINK [unittest arguments]"""
import asyncio
import base64
import os
import re
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Host, closed_by_peer, recv_until  # noqa: E402

import websockets  # noqa: E402

COMLINK = harness.take_command()
LIMIT = harness.LIMIT = 20  # seconds: no step of a test waits longer
PY = sys.executable

# A device that answers each read with "rx:" and the bytes in hex, on a
# line of their own.
DEVICE = [PY, "-c", "import os\nwhile True:\n    d = os.read(0, 4096)\n    if not d: break\n"
          "    os.write(1, b'rx:' + d.hex().encode() + b'\\r\\n')\n"]


def received(text):
    """What the device got, from its rx: lines in text, joined."""
    return bytes.fromhex("".join(re.findall(r"rx:([0-9a-f]+)", text)))


def bridge(test, listen="listen:127.0.0.1:0,http"):
    h = Host(listen, "exec:" + DEVICE[0], *DEVICE[1:], command="bridge")
    test.addCleanup(h.stop)
    return h


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, LIMIT))


async def until(ws, pred, limit=LIMIT):
    """Reads messages until pred(binary so far, texts) holds; returns both."""
    data, texts = b"", []
    deadline = time.time() + limit
    while not pred(data, texts) and time.time() < deadline:
        try:
            m = await asyncio.wait_for(ws.recv(), max(0.05, deadline - time.time()))
        except asyncio.TimeoutError:
            break
        if isinstance(m, bytes):
            data += m
        else:
            texts.append(m)
    return data, texts


def raw_upgrade(port, path="/ws", origin=None, host=None):
    """A WebSocket opened by hand on a plain socket; returns it and the
    response head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
            % (path, host or "127.0.0.1:%d" % port, key))
    if origin:
        head += "Origin: %s\r\n" % origin
    s.sendall((head + "\r\n").encode())
    got = recv_until(s, lambda d: b"\r\n\r\n" in d)
    return s, got


def masked(op, payload, fin=True, mask=True, claimed=None):
    n = len(payload) if claimed is None else claimed
    first = bytes([(0x80 if fin else 0) | op])
    bit = 0x80 if mask else 0
    if n < 126:
        head = first + bytes([bit | n])
    elif n < 65536:
        head = first + bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head = first + bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_code(sock):
    """Reads the server's frames until its close; returns the close code."""
    data = recv_until(sock, lambda d: False, 3)
    at = 0
    while at + 2 <= len(data):
        op, n = data[at] & 0x0F, data[at + 1] & 0x7F
        at += 2
        if n == 126:
            n = struct.unpack(">H", data[at:at + 2])[0]
            at += 2
        elif n == 127:
            n = struct.unpack(">Q", data[at:at + 8])[0]
            at += 8
        if op == 8:
            return struct.unpack(">H", data[at:at + 2])[0]
        at += n
    return None


def binary_payload(data):
    """The payload of the whole binary frames in a server's bytes, joined."""
    out, at = b"", 0
    while at + 2 <= len(data):
        op, n, head = data[at] & 0x0F, data[at + 1] & 0x7F, 2
        if n == 126:
            n, head = (struct.unpack(">H", data[at + 2:at + 4])[0], 4) if at + 4 <= len(data) \
                else (None, 4)
        elif n == 127:
            n, head = (struct.unpack(">Q", data[at + 2:at + 10])[0], 10) if at + 10 <= len(data) \
                else (None, 10)
        if n is None or at + head + n > len(data):
            break
        if op == 2:
            out += data[at + head:at + head + n]
        at += head + n
    return out


def http_get(port, target, host=None, method="GET"):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s.sendall(("%s %s HTTP/1.1\r\nHost: %s\r\n\r\n"
               % (method, target, host or "127.0.0.1:%d" % port)).encode())
    got = recv_until(s, lambda d: False)
    s.close()
    status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else None
    return status, got.partition(b"\r\n\r\n")[2]


class WebSocket(unittest.TestCase):
    """The WebSocket and HTTP of the web terminal, against the python
    websockets client and raw sockets."""

    def test_a_browser_client_and_a_raw_client_share_one_port(self):
        h = bridge(self, "listen:127.0.0.1:0,share,http")
        url = "ws://127.0.0.1:%d/ws" % h.port

        async def go():
            async with websockets.connect(url) as ws:
                _, texts = await until(ws, lambda d, t: any('"you"' in x for x in t))
                self.assertIn('"you":"writer"', "".join(texts))
                # A client that sends nothing first is a raw client, after a
                # moment: it joins as a watcher, and the browser hears of it.
                raw = h.connect()
                self.addCleanup(raw.close)
                self.assertIn(b"a watcher", recv_until(raw, lambda d: b"watcher" in d))
                _, texts = await until(ws, lambda d, t: any('"clients":2' in x for x in t))
                self.assertTrue(any("joined and watches" in x for x in texts), texts)
                await ws.send(b"hello\r")
                data, _ = await until(ws, lambda d, t: received(d.decode()) == b"hello\r")
                self.assertEqual(received(data.decode()), b"hello\r")
                self.assertIn(b"rx:68656c6c6f0d",
                              recv_until(raw, lambda d: b"rx:68656c6c6f0d" in d))
                raw.sendall(b"x")  # a watcher's key: not sent
                self.assertIn(b"you are watching", recv_until(raw, lambda d: b"watch" in d))
                # A client whose first bytes are no request is a raw client at once.
                typed = h.connect()
                self.addCleanup(typed.close)
                typed.sendall(b"hi\r\n")
                self.assertIn(b"a watcher", recv_until(typed, lambda d: b"watcher" in d))
                await ws.send(b"!")
                data, _ = await until(ws, lambda d, t: b"rx:21" in d)
                self.assertNotIn(b"rx:6869", data)
        run(go())

    def test_fragments_pings_text_and_a_close_with_a_code(self):
        h = bridge(self)
        url = "ws://127.0.0.1:%d/ws" % h.port

        async def go():
            ws = await websockets.connect(url)
            await until(ws, lambda d, t: any('"you"' in x for x in t))
            await ws.send([b"frag", b"mented", b"\r"])  # one message in three frames
            data, _ = await until(ws, lambda d, t: b"\r" in received(d.decode()))
            self.assertEqual(received(data.decode()), b"fragmented\r")
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, LIMIT)
            await ws.send("take")  # a text message: a request, never typing
            _, texts = await until(ws, lambda d, t: any("already" in x for x in t))
            self.assertTrue(any("you write already" in x for x in texts), texts)
            await ws.close(4001, "done here")
            self.assertEqual(ws.close_code, 4001)
        run(go())
        h.wait_for(lambda ls: any("left" in l for l in ls))
        # The device got the fragments only: no control frame's bytes.
        self.assertFalse(any("closed:" in l for l in h.lines), h.lines)

    def test_frames_a_server_must_refuse_close_the_socket_with_their_code(self):
        h = bridge(self)
        big = 2 << 20
        for name, frame, code in (
                ("unmasked", masked(2, b"x", mask=False), 1002),
                ("oversized", masked(2, b"", claimed=big), 1009),
                ("text not UTF-8", masked(1, b"\xc3\x28"), 1007),
                ("fragmented ping", masked(9, b"p", fin=False), 1002)):
            s, head = raw_upgrade(h.port)
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), (name, head))
            s.sendall(frame)
            self.assertEqual(close_code(s), code, name)
            self.assertTrue(closed_by_peer(s), name)
            s.close()
        lines = h.wait_for(lambda ls: sum("closed:" in l for l in ls) >= 4)
        self.assertTrue(any("an unmasked frame" in l for l in lines), lines)

    def test_only_its_own_pages_and_its_own_origin_are_served(self):
        h = bridge(self)
        p = h.port
        status, body = http_get(p, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"/xterm.js", body)
        status, body = http_get(p, "/xterm.js")
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 100000)
        self.assertEqual(http_get(p, "/xterm-licence.txt")[0], 200)
        for target in ("/etc/passwd", "/../../etc/passwd", "/xterm.js/..", "//xterm.js",
                       "/index.html", "/%2e%2e/"):
            self.assertEqual(http_get(p, target)[0], 404, target)
        self.assertEqual(http_get(p, "/", method="POST")[0], 405)
        # A page of another site, or a name of another site pointed here.
        s, head = raw_upgrade(p, origin="http://evil.example")
        self.assertTrue(head.startswith(b"HTTP/1.1 403"), head)
        s.close()
        s, head = raw_upgrade(p, origin="http://evil.example:%d" % p,
                              host="evil.example:%d" % p)
        self.assertTrue(head.startswith(b"HTTP/1.1 403"), head)
        s.close()
        self.assertEqual(http_get(p, "/", host="evil.example")[0], 403)
        s, head = raw_upgrade(p, origin="http://127.0.0.1:%d" % p)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        s.close()
        # Bad requests get an answer and the connection ends.
        for bad in (b"GET / HTTP/1.1\r\nno colon here\r\n\r\n",
                    b"GET / HTTP/1.1\r\nX: " + b"a" * 9000):
            s = socket.create_connection(("127.0.0.1", p), timeout=LIMIT)
            s.sendall(bad)
            got = recv_until(s, lambda d: False)
            self.assertRegex(got, rb"^HTTP/1.1 4(00|31)", bad[:40])
            s.close()

    def test_on_loopback_only_loopback_names_get_the_page_or_the_socket(self):
        h = bridge(self, "listen:127.0.0.1:0,share=all,http")
        p = h.port

        def typed_seen(s, head, typed):
            """Reads s until the device's answer to typed; what the device got."""
            first = head.partition(b"\r\n\r\n")[2]
            got = first + recv_until(s, lambda d: typed in received(
                binary_payload(first + d).decode()))
            return received(binary_payload(got).decode())
        # A site whose name is pointed at 127.0.0.1 sends its own name as
        # Host and as the Origin's.
        good = 0
        for host, ok in (
                ("127.0.0.1:%d" % p, True), ("127.0.0.1", True), ("127.3.2.1:%d" % p, True),
                ("localhost:%d" % p, True), ("LocalHost:%d" % p, True),
                ("127.0.0.1.attacker.example:%d" % p, False), ("127.0.0.1.nip.io", False),
                ("127.0.0.1.nip.io:%d" % p, False), ("127.attacker.example:%d" % p, False),
                ("localhost.attacker.example:%d" % p, False), ("127.0.0.1:%d.example" % p, False),
                ("attacker.example:%d" % p, False)):
            with self.subTest(host=host):
                status, body = http_get(p, "/", host=host)
                self.assertEqual(status, 200 if ok else 403)
                self.assertEqual(b"/xterm.js" in body, ok)
                s, head = raw_upgrade(p, origin="http://" + host, host=host)
                self.addCleanup(s.close)
                self.assertTrue(head.startswith(b"HTTP/1.1 101" if ok else b"HTTP/1.1 403"), head)
                typed = ("from %s\r" % host).encode()
                s.sendall(masked(2, typed))
                if ok:
                    self.assertIn(typed, typed_seen(s, head, typed))
                    good += 1
                else:
                    self.assertTrue(closed_by_peer(s))
                s.close()
        # What the device got, as a client that joins now sees it: the
        # typing from the loopback names alone.
        s, head = raw_upgrade(p)
        self.addCleanup(s.close)
        s.sendall(masked(2, b"from last\r"))
        seen = typed_seen(s, head, b"from last\r")
        self.assertEqual(seen.count(b"from "), good + 1, seen)
        self.assertNotIn(b"example", seen)
        self.assertNotIn(b"nip.io", seen)

    def test_a_view_client_cannot_type_nor_take_over(self):
        h = bridge(self)
        url = "ws://127.0.0.1:%d/ws" % h.port

        async def go():
            async with websockets.connect(url) as w, websockets.connect(url + "?view") as v:
                _, texts = await until(v, lambda d, t: any('"you"' in x for x in t))
                self.assertIn('"you":"viewer"', "".join(texts))
                await v.send(b"nope\r")
                await v.send("take")
                _, texts = await until(v, lambda d, t: any("only views" in x for x in t))
                self.assertTrue(any("only views" in x for x in texts), texts)
                await w.send(b"ok\r")
                data, _ = await until(v, lambda d, t: b"\r" in received(d.decode()))
                self.assertEqual(received(data.decode()), b"ok\r")  # no "nope"
                # The writer leaving promotes no viewer.
                await w.close()
                _, texts = await until(v, lambda d, t: any('"clients":1' in x for x in t))
                self.assertIn('"writer":null', texts[-1])
        run(go())

    def test_it_listens_on_loopback_unless_told_where(self):
        h = Host("listen:0,http", "exec:cat", command="bridge")
        self.addCleanup(h.stop)
        self.assertEqual(h.addr, "127.0.0.1")
        self.assertIn("web terminal at http://127.0.0.1:%d/" % h.port, h.lines[0])
        self.assertFalse(any("open to anyone" in l for l in h.lines))


class Browser(unittest.TestCase):
    """The page in headless Chromium, driven by Selenium."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1200,800"):
            opts.add_argument(a)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        cls.driver.set_page_load_timeout(LIMIT)
        cls.driver.set_script_timeout(LIMIT)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def js_until(self, script, pred, limit=LIMIT):
        deadline = time.time() + limit
        value = None
        while time.time() < deadline:
            value = self.driver.execute_script(script)
            if pred(value):
                return value
            time.sleep(0.05)
        return value

    def device_until(self, want, limit=LIMIT):
        """What the device got, by the terminal's screen, once it is want
        (or the limit passed): read once, so that the check is on what
        satisfied the wait."""
        deadline = time.time() + limit
        got = None
        while time.time() < deadline:
            got = received(self.screen())
            if got == want:
                break
            time.sleep(0.05)
        return got

    def screen(self):
        return self.driver.execute_script(
            "const b = window.comlinkTerminal.buffer.active; const out = [];"
            "for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));"
            "return out.join('\\n');")

    def open_tab(self, url):
        self.driver.switch_to.new_window("tab")
        self.driver.get(url)
        self.js_until("return window.comlinkState", lambda s: s == "open")
        return self.driver.current_window_handle

    def type(self, keys):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").send_keys(keys)

    def role(self):
        return self.js_until("return window.comlinkRole", lambda r: r)

    def test_typing_the_reply_a_view_tab_take_over_and_closing_a_tab(self):
        from selenium.webdriver.common.by import By
        h = bridge(self)
        url = "http://127.0.0.1:%d/" % h.port
        d = self.driver
        writer = self.open_tab(url)
        self.assertEqual(self.role(), "writer")
        self.type("hello\n")
        # The device got hello and a CR, and its reply shows in the terminal.
        self.assertEqual(self.device_until(b"hello\r"), b"hello\r", self.screen())
        # A view tab sees the line and cannot type.
        viewer = self.open_tab(url + "?view")
        self.assertEqual(self.role(), "viewer")
        self.assertFalse(d.find_element(By.ID, "take").is_displayed())
        self.assertEqual(self.device_until(b"hello\r"), b"hello\r")  # the history it joined with
        self.type("nope\n")
        # A watcher's tab takes over with its button.
        watcher = self.open_tab(url)
        self.assertEqual(self.role(), "watcher")
        d.find_element(By.ID, "take").click()
        self.assertEqual(self.js_until("return window.comlinkRole", lambda r: r == "writer"),
                         "writer")
        self.type("w2\n")
        # Nothing of the viewer's.
        self.assertEqual(self.device_until(b"hello\rw2\r"), b"hello\rw2\r", self.screen())
        d.switch_to.window(writer)
        self.assertEqual(self.js_until("return window.comlinkRole", lambda r: r == "watcher"),
                         "watcher")
        # Closing the view tab ends that client alone.
        d.switch_to.window(viewer)
        d.close()
        lines = h.wait_for(lambda ls: sum(" left" in l for l in ls) >= 1)
        self.assertEqual(sum(" left" in l for l in lines), 1, lines)
        d.switch_to.window(watcher)
        self.type("w3\n")
        self.assertEqual(self.device_until(b"hello\rw2\rw3\r"), b"hello\rw2\rw3\r")
        d.switch_to.window(writer)
        d.close()
        d.switch_to.window(watcher)
        d.close()

    def test_the_terminal_fits_its_window_and_follows_it(self):
        h = bridge(self)
        d = self.driver
        self.open_tab("http://127.0.0.1:%d/" % h.port)
        # The terminal's size and whether the whole of it is in the window,
        # read together: the fit may come between two separate reads.
        size = ("const t = window.comlinkTerminal;"
                "const s = document.querySelector('.xterm-screen').getBoundingClientRect();"
                "return [t.cols, t.rows, s.right <= window.innerWidth"
                " && s.bottom <= window.innerHeight];")
        seen = []
        inner = "return [window.innerWidth, window.innerHeight];"
        for width, height in [(500, 600), (1400, 900), (800, 400)]:
            before = d.execute_script(inner)
            d.set_window_size(width, height)
            # The window takes its new size a moment later, and not always
            # both ways at once: until it has, the old terminal still fits.
            self.js_until(inner, lambda s: s and s != before and s[0] <= width
                          and s[1] <= height and (s[0] != before[0] or width == before[0]))
            want = (lambda c: c != seen[-1]) if seen else (lambda c: True)
            got = self.js_until(size, lambda c: c and c[2] and want(c[:2]))
            self.assertTrue(got[2], (width, height, got))
            seen.append(got[:2])
        self.assertLess(seen[0][0], 100)  # narrower than the 100 columns it starts with
        self.assertGreater(seen[1][0], seen[0][0])
        self.assertGreater(seen[1][1], seen[2][1])
        self.type("fit\n")  # and it still works
        self.assertEqual(self.device_until(b"fit\r"), b"fit\r")
        d.close()
        d.switch_to.window(d.window_handles[0])

    def test_the_page_shows_the_device_go_and_come_back(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        link = os.path.join(tmp.name, "port")

        def plug():  # a USB adapter plugged in: a pty behind a link
            line = harness.Pty(blocking=False)
            os.symlink(line.name, link)
            return line.master

        master = plug()
        h = Host("listen:127.0.0.1:0,http", "serial:%s,wait" % link, command="bridge")
        self.addCleanup(h.stop)
        self.open_tab("http://127.0.0.1:%d/" % h.port)
        device = "return window.comlinkDevice"
        self.assertEqual(self.js_until(device, lambda d: d == "present"), "present")
        os.unlink(link)
        os.close(master)
        self.assertEqual(self.js_until(device, lambda d: d == "gone"), "gone")
        self.assertIn("gone", self.driver.execute_script(
            "return document.getElementById('notice').textContent"))
        master = plug()
        self.addCleanup(os.close, master)
        self.assertEqual(self.js_until(device, lambda d: d == "present"), "present")
        self.type("hi")  # and the device that came back gets the typing
        got, deadline = b"", time.time() + LIMIT
        while b"hi" not in got and time.time() < deadline:
            try:
                got += os.read(master, 100)
            except OSError:  # nothing yet
                time.sleep(0.02)
        self.assertIn(b"hi", got)
        self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])

    def test_the_page_connects_again_by_itself(self):
        h = bridge(self)
        port = h.port
        self.open_tab("http://127.0.0.1:%d/" % port)
        h.stop()
        self.assertEqual(self.js_until("return window.comlinkState", lambda s: s == "closed"),
                         "closed")
        again = bridge(self, "listen:127.0.0.1:%d,http" % port)
        self.assertEqual(self.js_until("return window.comlinkState", lambda s: s == "open"),
                         "open")
        self.type("back\n")
        self.assertEqual(self.device_until(b"back\r"), b"back\r")
        self.assertTrue(again.wait_for(lambda ls: any("web terminal" in l for l in ls[1:])))
        self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
