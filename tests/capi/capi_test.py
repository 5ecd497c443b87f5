"""The C interface from Python through ctypes: data over TCP, a pty and a
pipe pair. Usage: capi_test.py PATH/TO/libcomlink_c.so"""
import ctypes
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import threading
import time
import unittest

U8, U16, U32, P = ctypes.c_ubyte, ctypes.c_ushort, ctypes.c_uint, ctypes.c_void_p
lib = ctypes.CDLL(sys.argv.pop(1))
for name, res, args in [
    ("comlink_destroy", None, [P]),
    ("comlink_bytes_ready", U16, [P]),
    ("comlink_buffer_bytes", None, [P, ctypes.c_char_p, U16]),
    ("comlink_carrier", U16, [P]),
    ("comlink_read_byte", U8, [P]),
    ("comlink_read_bytes", U16, [P, ctypes.c_char_p, U16]),
    ("comlink_send_bytes", None, [P, ctypes.c_char_p, U16]),
    ("comlink_unbuffer_bytes", None, [P]),
    ("comlink_set_abort", None, [P, U16]),
    ("comlink_get_abort", U16, [P]),
    ("comlink_get_outbound_count", U16, [P]),
    ("comlink_serial_create", P, []),
    ("comlink_serial_com", P, [P]),
    ("comlink_serial_set_port_name", U16, [P, ctypes.c_char_p]),
    ("comlink_serial_initialize", U16, [P]),
    ("comlink_serial_set_parameters", U16, [P, U32, U16, U8, U16]),
    ("comlink_serial_set_flow", U16, [P, ctypes.c_int]),
    ("comlink_serial_set_dtr", U16, [P, U16]),
    ("comlink_serial_modem_lines", U16, [P, ctypes.POINTER(U32)]),
    ("comlink_serial_get_port_name", ctypes.c_char_p, [P]),
    ("comlink_last_error", ctypes.c_int, [P]),
    ("comlink_last_os_error", ctypes.c_long, [P]),
    ("comlink_error_text", ctypes.c_char_p, [ctypes.c_int]),
    ("comlink_tcpip_connect", U16, [P, ctypes.c_char_p, U16, U32]),
    ("comlink_send", ctypes.c_size_t, [P, ctypes.c_char_p, ctypes.c_size_t]),
    ("comlink_read", ctypes.c_size_t, [P, ctypes.c_char_p, ctypes.c_size_t]),
    ("comlink_wait_input", U16, [P, U32]),
    ("comlink_tcpip_listen", U16, [P, ctypes.c_char_p, U16]),
    ("comlink_tcpip_bound_port", U16, [P]),
    ("comlink_tcpip_peer_text", U16, [P, ctypes.c_char_p, ctypes.c_size_t]),
    ("comlink_tcpip_create", P, []),
    ("comlink_tcpip_com", P, [P]),
    ("comlink_tcpip_initialize", U16, [P, U16, U16]),
    ("comlink_tcpip_connect_server", U16, [P, ctypes.c_char_p, U16]),
    ("comlink_tcpip_wait_client", U16, [P]),
    ("comlink_tcpip_get_listen_socket", U32, [P]),
    ("comlink_tcpip_get_peer_address", ctypes.c_char_p, [P]),
    ("comlink_pipe_create", P, []),
    ("comlink_pipe_com", P, [P]),
    ("comlink_pipe_initialize", U16, [P]),
    ("comlink_pipe_connect_server", U16, [P, P, P]),
    ("comlink_pipe_get_peer_read_handle", P, [P]),
    ("comlink_pipe_get_peer_write_handle", P, [P]),
    ("comlink_pipe_set_read_handle", None, [P, P]),
    ("comlink_pipe_set_write_handle", None, [P, P]),
    ("comlink_pipe_set_peer_read_handle", None, [P, P]),
    ("comlink_pipe_set_peer_write_handle", None, [P, P]),
]:
    f = getattr(lib, name)
    f.restype, f.argtypes = res, args

NONE = ctypes.c_void_p(-1).value
DATA = bytes((i * 7 + 3) & 0xFF for i in range(5000))


def read_all(com, n, limit=10.0):
    """Reads n bytes from a channel, polling, for at most limit seconds."""
    buf = ctypes.create_string_buffer(4096)
    out = b""
    end = time.monotonic() + limit
    while len(out) < n and time.monotonic() < end:
        if not lib.comlink_bytes_ready(com):
            time.sleep(0.001)
            continue
        k = lib.comlink_read_bytes(com, buf, min(len(buf), n - len(out)))
        out += buf.raw[:k]
    return out


def send_all(com, data):
    for i in range(0, len(data), 1000):
        lib.comlink_send_bytes(com, data[i:i + 1000], len(data[i:i + 1000]))


class CInterface(unittest.TestCase):
    def test_tcp_both_ways(self):
        server, client = lib.comlink_tcpip_create(), lib.comlink_tcpip_create()
        self.assertEqual(lib.comlink_tcpip_initialize(server, 0, 0), 1)
        ls = socket.socket(fileno=os.dup(lib.comlink_tcpip_get_listen_socket(server)))
        port = ls.getsockname()[1]
        ls.close()
        self.assertEqual(lib.comlink_tcpip_connect_server(client, b"127.0.0.1", port), 1)
        end = time.monotonic() + 10
        while not lib.comlink_tcpip_wait_client(server) and time.monotonic() < end:
            time.sleep(0.001)
        self.assertEqual(lib.comlink_tcpip_get_peer_address(server), b"127.0.0.1")
        s, c = lib.comlink_tcpip_com(server), lib.comlink_tcpip_com(client)
        send_all(c, DATA)
        self.assertEqual(read_all(s, len(DATA)), DATA)
        lib.comlink_buffer_bytes(s, DATA[:300], 300)
        self.assertEqual(lib.comlink_get_outbound_count(s), 44)
        lib.comlink_unbuffer_bytes(s)
        self.assertEqual(read_all(c, 300), DATA[:300])
        lib.comlink_destroy(c)
        end = time.monotonic() + 10
        while lib.comlink_carrier(s) and time.monotonic() < end:
            lib.comlink_bytes_ready(s)
            time.sleep(0.001)
        self.assertEqual(lib.comlink_carrier(s), 0)
        lib.comlink_destroy(s)

    def test_abort_from_another_thread_ends_a_read(self):
        server, client = lib.comlink_tcpip_create(), lib.comlink_tcpip_create()
        lib.comlink_tcpip_initialize(server, 0, 0)
        ls = socket.socket(fileno=os.dup(lib.comlink_tcpip_get_listen_socket(server)))
        port = ls.getsockname()[1]
        ls.close()
        lib.comlink_tcpip_connect_server(client, b"127.0.0.1", port)
        c = lib.comlink_tcpip_com(client)
        got = []
        t = threading.Thread(target=lambda: got.append(lib.comlink_read_byte(c)))
        t.start()
        time.sleep(0.05)
        lib.comlink_set_abort(c, 1)
        t.join(5)
        self.assertFalse(t.is_alive())
        self.assertEqual(got, [0])
        self.assertEqual(lib.comlink_get_abort(c), 1)
        lib.comlink_destroy(c)
        lib.comlink_destroy(lib.comlink_tcpip_com(server))

    def test_serial_port_on_a_pty(self):
        master, slave = os.openpty()
        try:
            port = lib.comlink_serial_create()
            com = lib.comlink_serial_com(port)
            self.assertEqual(lib.comlink_serial_set_port_name(port, os.ttyname(slave).encode()), 1)
            self.assertEqual(lib.comlink_serial_initialize(port), 1)
            lib.comlink_serial_set_parameters(port, 115200, 8, ord("N"), 1)
            os.write(master, DATA[:2000])
            self.assertEqual(read_all(com, 2000), DATA[:2000])
            send_all(com, DATA[:2000])
            out = b""
            end = time.monotonic() + 10
            while len(out) < 2000 and time.monotonic() < end:
                out += os.read(master, 4096)
            self.assertEqual(out, DATA[:2000])
            lib.comlink_destroy(com)
        finally:
            os.close(master)
            os.close(slave)

    def test_pipe_pair(self):
        a, b = lib.comlink_pipe_create(), lib.comlink_pipe_create()
        self.assertEqual(lib.comlink_pipe_initialize(a), 1)
        self.assertEqual(lib.comlink_pipe_connect_server(
            b, lib.comlink_pipe_get_peer_read_handle(a),
            lib.comlink_pipe_get_peer_write_handle(a)), 1)
        ca, cb = lib.comlink_pipe_com(a), lib.comlink_pipe_com(b)
        send_all(ca, DATA[:3000])
        self.assertEqual(read_all(cb, 3000), DATA[:3000])
        send_all(cb, DATA[:3000])
        self.assertEqual(read_all(ca, 3000), DATA[:3000])
        lib.comlink_pipe_set_read_handle(b, NONE)  # a owns them
        lib.comlink_pipe_set_write_handle(b, NONE)
        lib.comlink_destroy(cb)
        lib.comlink_destroy(ca)


# The reasons, as comlink_c.h numbers them.
NOT_FOUND, BUSY, ACCESS_DENIED, REFUSED, RESET, TIMED_OUT, UNREACHABLE, NAME_NOT_FOUND = range(1, 9)
NOT_A_PORT = 15


class Reasons(unittest.TestCase):
    """Each reason as a real condition produces it."""

    def serial_fails(self, name):
        port = lib.comlink_serial_create()
        self.addCleanup(lib.comlink_destroy, lib.comlink_serial_com(port))
        lib.comlink_serial_set_port_name(port, name.encode())
        self.assertEqual(lib.comlink_serial_initialize(port), 0)
        return lib.comlink_last_error(lib.comlink_serial_com(port)), port

    def test_serial_reasons(self):
        self.assertEqual(self.serial_fails("/dev/no-such-port")[0], NOT_FOUND)
        self.assertEqual(self.serial_fails("/dev/null")[0], NOT_A_PORT)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        name = os.ttyname(slave)
        # Another process holds the port (its lock, as comlink takes it).
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, os, sys\nfd = os.open(sys.argv[1], os.O_RDWR)\n"
                                   "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                                   "sys.stdin.read()", name],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        why, port = self.serial_fails(name)
        holder.stdin.close()
        holder.wait(10)
        holder.stdout.close()
        self.assertEqual(why, BUSY)
        self.assertEqual(lib.comlink_error_text(BUSY), b"the port is held by another process")
        self.assertNotEqual(lib.comlink_last_os_error(lib.comlink_serial_com(port)), 0)

    def test_line_control_on_a_pty(self):
        import termios
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        port = lib.comlink_serial_create()
        com = lib.comlink_serial_com(port)
        self.addCleanup(lib.comlink_destroy, com)
        # A name longer than the class holds, through a link: the device it names.
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        link = os.path.join(d, "usb-Some_Vendor_Serial_Adapter_0123456789-if00-port0")
        os.symlink(os.ttyname(slave), link)
        self.assertEqual(lib.comlink_serial_set_port_name(port, link.encode()), 1)
        self.assertEqual(lib.comlink_serial_get_port_name(port), os.ttyname(slave).encode())
        self.assertEqual(lib.comlink_serial_initialize(port), 1)
        for flow, on in ((1, True), (0, False)):
            self.assertEqual(lib.comlink_serial_set_flow(port, flow), 1)
            self.assertEqual(bool(termios.tcgetattr(master)[2] & termios.CRTSCTS), on)
        # New settings keep the flow control set, at a standard rate and a custom one.
        soft = termios.IXON | termios.IXOFF
        for flow, crtscts, ixon in ((0, 0, 0), (2, 0, soft), (1, termios.CRTSCTS, 0)):
            for baud in (9600, 250000):
                self.assertEqual(lib.comlink_serial_set_flow(port, flow), 1)
                self.assertEqual(lib.comlink_serial_set_parameters(port, baud, 8, ord("N"), 2), 1)
                attrs = termios.tcgetattr(master)
                self.assertEqual(attrs[2] & termios.CRTSCTS, crtscts, (flow, baud))
                self.assertEqual(attrs[0] & soft, ixon, (flow, baud))
                self.assertTrue(attrs[2] & termios.CSTOPB, (flow, baud))
        # A pty has no modem lines: the setter says so.
        self.assertEqual(lib.comlink_serial_set_dtr(port, 1), 0)
        self.assertEqual(lib.comlink_last_error(com), NOT_A_PORT)
        lines = U32()
        self.assertEqual(lib.comlink_serial_modem_lines(port, ctypes.byref(lines)), 0)

    def connect_fails(self, host, port, ms=2000):
        t = lib.comlink_tcpip_create()
        self.addCleanup(lib.comlink_destroy, lib.comlink_tcpip_com(t))
        self.assertEqual(lib.comlink_tcpip_connect(t, host.encode(), port, ms), 0)
        return lib.comlink_last_error(lib.comlink_tcpip_com(t))

    def test_connection_reasons(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
        s.close()
        self.assertEqual(self.connect_fails("127.0.0.1", closed_port), REFUSED)
        self.assertEqual(self.connect_fails("no-such-host.invalid", 80), NAME_NOT_FOUND)
        # An address of the documentation's network: no route here, or no
        # answer within the limit, by how this machine routes.
        self.assertIn(self.connect_fails("2001:db8::1", 80, 1000), (UNREACHABLE, TIMED_OUT))

    def test_a_pipe_whose_reader_is_gone_says_so(self):
        a, b = lib.comlink_pipe_create(), lib.comlink_pipe_create()
        self.assertEqual(lib.comlink_pipe_initialize(a), 1)
        lib.comlink_pipe_connect_server(b, lib.comlink_pipe_get_peer_read_handle(a),
                                        lib.comlink_pipe_get_peer_write_handle(a))
        lib.comlink_destroy(lib.comlink_pipe_com(b))  # the far ends close
        ca = lib.comlink_pipe_com(a)
        self.addCleanup(lib.comlink_destroy, ca)
        lib.comlink_pipe_set_peer_read_handle(a, NONE)
        lib.comlink_pipe_set_peer_write_handle(a, NONE)
        self.assertLess(lib.comlink_send(ca, b"x" * 100000, 100000), 100000)
        self.assertEqual(lib.comlink_last_error(ca), 13)  # ENDED

    def test_ipv6_listener_and_peer_text(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        server, client = lib.comlink_tcpip_create(), lib.comlink_tcpip_create()
        self.addCleanup(lib.comlink_destroy, lib.comlink_tcpip_com(server))
        self.addCleanup(lib.comlink_destroy, lib.comlink_tcpip_com(client))
        self.assertEqual(lib.comlink_tcpip_listen(server, b"::1", 0), 1)
        port = lib.comlink_tcpip_bound_port(server)
        self.assertEqual(lib.comlink_tcpip_connect(client, b"::1", port, 2000), 1)
        end = time.monotonic() + 10
        while not lib.comlink_tcpip_wait_client(server) and time.monotonic() < end:
            time.sleep(0.001)
        buf = ctypes.create_string_buffer(64)
        self.assertEqual(lib.comlink_tcpip_peer_text(server, buf, 64), 1)
        self.assertTrue(buf.value.startswith(b"[::1]:"), buf.value)
        send_all(lib.comlink_tcpip_com(client), b"over IPv6")
        self.assertEqual(read_all(lib.comlink_tcpip_com(server), 9), b"over IPv6")


if __name__ == "__main__":
    unittest.main()
