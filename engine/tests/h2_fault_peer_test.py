#!/usr/bin/python3
"""korvid_h2_fault_server against independent clients: grpcio's client sees
each fault as the status a real gRPC stack reports for it, and a bare
python3-h2 connection sees the frames themselves (1-byte DATA, the reset's
code, GOAWAY's last stream and the close after it, the announced window, the
message headers of the compressed and oversized answers).

    h2_fault_peer_test.py PATH/TO/korvid_h2_fault_server

Exits 77 (skipped) when grpcio or h2 is not installed."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

try:
    import grpc
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
except ImportError as missing:
    print("%s is not installed" % missing.name, file=sys.stderr)
    sys.exit(77)

PROGRAM = None
DEADLINE = 15


def hunk(payload):
    assert len(payload) < 128
    return b"\x0a" + bytes([len(payload)]) + payload


def framed(message, flag=0):
    return bytes([flag]) + len(message).to_bytes(4, "big") + message


class Server:
    def __init__(self, *extra):
        self.proc = subprocess.Popen([PROGRAM, "127.0.0.1", "0", *extra], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the server did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        """Stops it and returns its counters; a sanitizer's report fails the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        status = self.proc.wait(timeout=DEADLINE)
        if status != 0:
            raise AssertionError("the server exited with %d" % status)
        fields = out.split()
        return {k: int(v) for k, v in (f.split("=") for f in fields[1:])} if fields[:1] == ["stats"] else {}


class RawClient:
    """One h2c connection driven by hand, the events kept in order."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.events = []
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            # A server that closed after GOAWAY; what is left to read still counts.
            pass

    def post(self, path, body, end=False):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", path),
                                        (":authority", "test"), ("content-type", "application/grpc"),
                                        ("te", "trailers")])
        self.conn.send_data(stream, body, end_stream=end)
        self.flush()
        return stream

    def until(self, done, seen=True):
        """Reads until done(event) holds for an event (one already received
        too, with `seen`) or the server closes."""
        for event in self.events if seen else []:
            if done(event):
                return event
        while not self.closed:
            data = self.sock.recv(65536)
            if not data:
                self.closed = True
                return None
            for event in self.conn.receive_data(data):
                self.events.append(event)
                if isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if done(event):
                    self.flush()
                    return event
            self.flush()
        return None

    def data(self, stream):
        return [e.data for e in self.events if isinstance(e, h2.events.DataReceived) and e.stream_id == stream]

    def close(self):
        self.sock.close()


class GrpcClientTest(unittest.TestCase):
    """What a gRPC client makes of each behaviour: a table of service names."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        stats = cls.server.stop()
        assert stats.get("streams", 0) >= 16, stats

    def run_rpc(self, path, messages):
        rpc = self.channel.stream_stream(path, request_serializer=None, response_deserializer=None)
        got = []
        try:
            for message in rpc(iter(messages), timeout=DEADLINE):
                got.append(message)
        except grpc.RpcError as err:
            return got, err.code(), err.details()
        return got, grpc.StatusCode.OK, None

    def test_each_behaviour(self):
        # Not here: "compressed" and "oversized". grpcio's client takes the
        # flag without a grpc-encoding as identity and waits for the whole
        # 4 MiB + 1 before it judges the size; FrameTest checks their bytes.
        first, second = hunk(b"first"), hunk(b"second")
        big = [b"\x0a" + b"\x80\x80\x04" + os.urandom(65536) for _ in range(16)]  # 1 MiB in 64 KiB Hunks
        C = grpc.StatusCode
        cases = [
            # service, sent, echoed, status, details
            ("echo", [first, second], [first, second], C.OK, None),
            ("split-header", [first, second], [first, second], C.OK, None),
            ("tiny-window", big, big, C.OK, None),
            ("trailers-only", [first], [], C.UNAVAILABLE, "unavailable for test"),
            # grpcio drops a message it has not handed out yet when the reset
            # or the close comes with it: only the status is certain here
            # (FrameTest sees the echo go out first).
            ("rst-after-first", [first, second], None, C.INTERNAL, None),
            ("goaway-after-first", [first, second], None, C.UNAVAILABLE, None),
            ("grpc-error-after-first", [first, second], [first], C.INTERNAL, "boom"),
            ("no-such-fault", [first], [], C.UNIMPLEMENTED, None),
        ]
        for service, sent, echoed, status, details in cases:
            for method in ("Tun", "TunMulti"):
                with self.subTest(service=service, method=method):
                    got, code, text = self.run_rpc("/%s/%s" % (service, method), sent)
                    self.assertEqual(code, status, text)
                    if echoed is not None:
                        self.assertEqual(got, echoed)
                    if details is not None:
                        self.assertEqual(text, details)


class FrameTest(unittest.TestCase):
    """The frames themselves, where a client library would hide them."""

    def setUp(self):
        self.server = Server()
        self.client = RawClient(self.server.port)

    def tearDown(self):
        self.client.close()
        self.stats = self.server.stop()

    def test_split_header_sends_one_byte_frames(self):
        message = framed(hunk(b"hello"))
        stream = self.client.post("/split-header/Tun", message, end=True)
        ended = self.client.until(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == stream)
        self.assertIsNotNone(ended)
        data = self.client.data(stream)
        self.assertEqual(data, [bytes([b]) for b in message])
        trailers = [e for e in self.client.events if isinstance(e, h2.events.TrailersReceived)]
        self.assertEqual(dict(trailers[0].headers)["grpc-status"], "0")

    def test_rst_after_first_message(self):
        stream = self.client.post("/rst-after-first/Tun", framed(hunk(b"one")) + framed(hunk(b"two")))
        reset = self.client.until(lambda e: isinstance(e, h2.events.StreamReset))
        self.assertEqual((reset.stream_id, reset.error_code), (stream, 2))  # INTERNAL_ERROR
        self.assertEqual(b"".join(self.client.data(stream)), framed(hunk(b"one")))

    def test_goaway_after_first_message_then_close(self):
        stream = self.client.post("/goaway-after-first/Tun", framed(hunk(b"one")) + framed(hunk(b"two")))
        goaway = self.client.until(lambda e: isinstance(e, h2.events.ConnectionTerminated))
        self.assertEqual(goaway.last_stream_id, stream)
        self.assertEqual(b"".join(self.client.data(stream)), framed(hunk(b"one")))
        self.assertIsNone(self.client.until(lambda e: False))  # then the server closes
        self.assertTrue(self.client.closed)

    def test_message_headers_of_compressed_and_oversized(self):
        one = self.client.post("/compressed/Tun", framed(hunk(b"abc")))
        big = self.client.post("/oversized/Tun", framed(hunk(b"abc")))
        self.client.until(lambda e: sum(len(d) for d in self.client.data(big)) >= 5 + 1024)
        self.client.until(lambda e: len(b"".join(self.client.data(one))) >= 10)
        self.assertEqual(b"".join(self.client.data(one)), framed(hunk(b"abc"), flag=1))
        self.assertEqual(b"".join(self.client.data(big)), b"\x00\x00\x40\x00\x01" + bytes(1024))

    def test_tiny_window_is_announced_and_grows_with_the_echo(self):
        settings = self.client.until(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
        self.assertEqual(settings.changed_settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE].new_value, 16)
        # h2 holds back whatever the window does not allow, and sends it as
        # the server's updates come in; all of it coming back is the proof.
        body = framed(b"\x0a\x80\x01" + os.urandom(128)) * 40
        stream = self.client.conn.get_next_available_stream_id()
        self.client.conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", "/tiny-window/Tun"),
                                               (":authority", "test"), ("content-type", "application/grpc")])
        pending = body
        while pending:
            room = min(self.client.conn.local_flow_control_window(stream), len(pending))
            if room:
                self.client.conn.send_data(stream, pending[:room])
                pending = pending[room:]
                self.assertLessEqual(room, 16)
                self.client.flush()
            else:
                self.client.until(lambda e: isinstance(e, h2.events.WindowUpdated), seen=False)
        self.client.conn.end_stream(stream)
        self.client.flush()
        self.assertIsNotNone(self.client.until(lambda e: isinstance(e, h2.events.StreamEnded)))
        self.assertEqual(b"".join(self.client.data(stream)), body)

    def test_pings_are_counted(self):
        for n in range(3):
            self.client.conn.ping(b"korvid%02d" % n)
        self.client.flush()
        acks = []
        self.client.until(lambda e: isinstance(e, h2.events.PingAckReceived) and acks.append(e) is None and len(acks) == 3)
        self.assertEqual(len(acks), 3)
        self.client.close()
        self.assertEqual(self.server.stop(), {"connections": 1, "streams": 0, "pings": 3})
        self.server.stop = lambda: {}


class TlsTest(unittest.TestCase):
    def test_echo_over_tls_with_alpn_h2(self):
        tmp = tempfile.mkdtemp(prefix="korvid-h2f-")
        try:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "2", "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
            server = Server("--tls", cert, key)
            try:
                with open(cert, "rb") as f:
                    creds = grpc.ssl_channel_credentials(root_certificates=f.read())
                with grpc.secure_channel("localhost:%d" % server.port, creds) as ch:
                    rpc = ch.stream_stream("/echo/Tun", request_serializer=None, response_deserializer=None)
                    self.assertEqual(list(rpc(iter([hunk(b"over tls")]), timeout=DEADLINE)), [hunk(b"over tls")])
            finally:
                stats = server.stop()
            self.assertEqual((stats["connections"], stats["streams"]), (1, 1))
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
