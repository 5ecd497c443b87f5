"""The C interface from Python through ctypes: data over TCP, a pty and a
pipe pair. Usage: capi_test.py PATH/TO/libcomlink_c.so"""
import ctypes
import os
import socket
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
    ("comlink_serial_set_parameters", None, [P, U32, U16, U8, U16]),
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


if __name__ == "__main__":
    unittest.main()
