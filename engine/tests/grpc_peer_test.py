#!/usr/bin/python3
"""grpc_peer.py against grpcio's own client: the program as the end-to-end
tests start it (a child process, "listening PORT" on stdout, SIGTERM to end),
echo with Hunks and MultiHunks over h2c and TLS, a custom path, the bridge to
a TCP backend, and UNIMPLEMENTED for a path it does not serve.

Exits 77 (skipped) when grpcio is not installed."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

try:
    import grpc
except ImportError:
    print("python3-grpcio is not installed", file=sys.stderr)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "servers"))
import grpc_peer  # noqa: E402  (the codec, checked on its own below)

DEADLINE = 15


def hunk(payload):
    return b"\x0a" + grpc_peer.write_varint(len(payload)) + payload


class Peer:
    """grpc_peer.py as a child process, stopped with SIGTERM."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "servers", "grpc_peer.py"), *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("grpc_peer.py did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.stdout.close()
        return self.proc.wait(timeout=DEADLINE)


class TcpEcho:
    """A loopback TCP echo that closes after echoing what came before the
    client's FIN, and counts the connections it took."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                self.accepted += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
            except OSError:
                pass
        with self.changed:
            self.closed += 1
            self.changed.notify_all()

    def wait_closed(self, count):
        with self.changed:
            return self.changed.wait_for(lambda: self.closed >= count, timeout=DEADLINE)

    def close(self):
        self.listener.close()


def call(channel, path, messages):
    rpc = channel.stream_stream(path, request_serializer=None, response_deserializer=None)
    return list(rpc(iter(messages), timeout=DEADLINE))


class CodecTest(unittest.TestCase):
    def test_hunk_vector_and_unknown_fields(self):
        self.assertEqual(hunk(b"hello"), bytes.fromhex("0a0568656c6c6f"))
        # A varint field 2, a fixed64 field 3, then two payloads of field 1.
        message = b"\x10\x96\x01" + b"\x19" + bytes(8) + hunk(b"a") + hunk(b"")
        self.assertEqual(grpc_peer.decode_payloads(message), [b"a", b""])
        long = bytes(300)
        self.assertEqual(grpc_peer.decode_payloads(hunk(long)), [long])
        for bad in (b"\x0a\x05abc", b"\x0a", b"\x0b", b"\x10\xff"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                grpc_peer.decode_payloads(bad)

    def test_custom_path_split(self):
        self.assertEqual(grpc_peer.split_path("/my/sample/path1|path2"), ("my/sample", "path1", "path2"))
        self.assertEqual(grpc_peer.split_path("/a/b"), ("a", "b", "b"))
        self.assertEqual(grpc_peer.split_path("//abc"), ("", "abc", "abc"))
        with self.assertRaises(ValueError):
            grpc_peer.split_path("/abc")


class EchoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvid-grpc-")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-keyout", cls.key, "-out", cls.cert, "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def channel(self, peer, tls):
        if not tls:
            return grpc.insecure_channel("127.0.0.1:%d" % peer.port)
        with open(self.cert, "rb") as f:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read())
        return grpc.secure_channel("localhost:%d" % peer.port, creds)

    def test_echo_both_methods_over_h2c_and_tls(self):
        # Sizes around the 16 KiB frame and the 64 KiB window make grpc-core
        # split messages and wait for window updates.
        payloads = [b"hello", b"", os.urandom(16385), os.urandom(200000)]
        for tls in (False, True):
            args = ["--echo"] + (["--cert", self.cert, "--key", self.key] if tls else [])
            peer = Peer(*args)
            try:
                with self.subTest(tls=tls), self.channel(peer, tls) as ch:
                    got = call(ch, "/GunService/Tun", [hunk(p) for p in payloads])
                    self.assertEqual(got, [hunk(p) for p in payloads])
                    multi = [hunk(b"a") + hunk(b"bc"), hunk(b"x" * 70000) + hunk(b"") + hunk(b"y")]
                    self.assertEqual(call(ch, "/GunService/TunMulti", multi), multi)
            finally:
                self.assertEqual(peer.stop(), 0)

    def test_custom_path_and_unknown_paths(self):
        peer = Peer("--path", "/my/sample/path1|path2")
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % peer.port) as ch:
                self.assertEqual(call(ch, "/my/sample/path1", [hunk(b"one")]), [hunk(b"one")])
                self.assertEqual(call(ch, "/my/sample/path2", [hunk(b"a") + hunk(b"b")]), [hunk(b"a") + hunk(b"b")])
                for path in ("/GunService/Tun", "/my%2Fsample/path1", "/my/sample/path3", "/my/path1"):
                    with self.subTest(path=path), self.assertRaises(grpc.RpcError) as caught:
                        call(ch, path, [hunk(b"x")])
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                with self.assertRaises(grpc.RpcError) as caught:
                    call(ch, "/my/sample/path1", [b"\x0a\x09short"])
                self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        finally:
            self.assertEqual(peer.stop(), 0)


class BridgeTest(unittest.TestCase):
    def test_each_rpc_gets_its_own_backend_connection(self):
        backend = TcpEcho()
        peer = Peer("--backend", "127.0.0.1:%d" % backend.port)
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % peer.port) as ch:
                # Downloads come back in whatever pieces the backend's reads
                # give; only the bytes and their order are the contract.
                upload = os.urandom(300000)
                pieces = [upload[i:i + 8192] for i in range(0, len(upload), 8192)]
                got = call(ch, "/GunService/Tun", [hunk(p) for p in pieces])
                self.assertEqual(b"".join(b"".join(grpc_peer.decode_payloads(m)) for m in got), upload)
                got = call(ch, "/GunService/TunMulti", [hunk(b"ab") + hunk(b"cd"), hunk(b"ef")])
                self.assertEqual(b"".join(b"".join(grpc_peer.decode_payloads(m)) for m in got), b"abcdef")

                # A cancelled RPC: the peer closes its backend connection and
                # keeps serving the next one.
                rpc = ch.stream_stream("/GunService/Tun", request_serializer=None, response_deserializer=None)
                gate = threading.Event()

                def held():
                    yield hunk(b"ping")
                    gate.wait(DEADLINE)

                stream = rpc(held(), timeout=DEADLINE)
                self.assertEqual(next(stream), hunk(b"ping"))
                stream.cancel()
                gate.set()
                self.assertEqual(call(ch, "/GunService/Tun", [hunk(b"after")]), [hunk(b"after")])
            # Every backend connection ends, the cancelled one included.
            self.assertTrue(backend.wait_closed(4), "backend connections left open: %d of 4 closed" % backend.closed)
            self.assertEqual(backend.accepted, 4)
        finally:
            self.assertEqual(peer.stop(), 0)
            backend.close()

    def test_unreachable_backend_is_unavailable(self):
        spare = socket.create_server(("127.0.0.1", 0))
        port = spare.getsockname()[1]
        spare.close()
        peer = Peer("--backend", "127.0.0.1:%d" % port)
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % peer.port) as ch:
                with self.assertRaises(grpc.RpcError) as caught:
                    call(ch, "/GunService/Tun", [hunk(b"x")])
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
        finally:
            self.assertEqual(peer.stop(), 0)


if __name__ == "__main__":
    unittest.main()
