#!/usr/bin/python3
"""A gun tunnel server on Debian's grpcio, for the client's tests.

It is a real gRPC server, so the client meets grpc-core's framing, flow
control, trailers and error statuses rather than our own idea of them. The
handler sees raw message bytes (no generated code) and reads Hunk and
MultiHunk by hand.

    grpc_peer.py [--listen IP:PORT] [--service NAME | --path /SERVICE/TUN|MULTI]
                 [--echo | --backend HOST:PORT] [--cert CERT --key KEY]

It prints "listening PORT" once it accepts connections and runs until
SIGTERM or SIGINT. With --backend every RPC gets its own TCP connection to
HOST:PORT, bridged both ways.
"""

import argparse
import signal
import socket
import sys
import threading
from concurrent import futures

import grpc

HUNK_TAG = 0x0A  # field 1, length-delimited


def read_varint(data, pos):
    value = 0
    shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def write_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def decode_payloads(message):
    """Every field-1 payload of a Hunk or MultiHunk; unknown fields are skipped."""
    payloads = []
    pos = 0
    while pos < len(message):
        key, pos = read_varint(message, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = read_varint(message, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            size, pos = read_varint(message, pos)
            if pos + size > len(message):
                raise ValueError("field runs past the message")
            if field == 1:
                payloads.append(bytes(message[pos:pos + size]))
            pos += size
        else:
            raise ValueError("wire type %d" % wire)
        if pos > len(message):
            raise ValueError("field runs past the message")
    return payloads


def encode_payloads(payloads):
    return b"".join(bytes([HUNK_TAG]) + write_varint(len(p)) + p for p in payloads)


def split_path(path):
    """`/my/sample/path1|path2` -> ("my/sample", "path1", "path2"), the way a
    custom path names a service (everything between the first and the last
    slash) and the two methods."""
    if not path.startswith("/") or path.count("/") < 2:
        raise ValueError("a custom path needs the form /SERVICE/METHOD")
    service, _, methods = path[1:].rpartition("/")
    tun, _, multi = methods.partition("|")
    return service, tun, multi or tun


class GunHandler(grpc.GenericRpcHandler):
    """Answers /SERVICE/TUN with Hunks and /SERVICE/MULTI with MultiHunks;
    any other path falls through to grpcio's own UNIMPLEMENTED."""

    def __init__(self, service, tun, multi, backend):
        self.backend = backend
        self.routes = {"/%s/%s" % (service, tun): False, "/%s/%s" % (service, multi): True}

    def service(self, handler_call_details):
        multi = self.routes.get(handler_call_details.method)
        if multi is None:
            return None
        serve = self.bridge if self.backend else self.echo

        def run(requests, context):
            return serve(requests, context, multi)

        return grpc.stream_stream_rpc_method_handler(run)

    @staticmethod
    def payloads_or_abort(message, context):
        try:
            return decode_payloads(message)
        except ValueError as err:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad hunk: %s" % err)

    def echo(self, requests, context, multi):
        for message in requests:
            payloads = self.payloads_or_abort(message, context)
            if multi:
                yield encode_payloads(payloads)
            else:
                # A Hunk carries one payload; a repeated field keeps the last.
                yield encode_payloads(payloads[-1:])

    def bridge(self, requests, context, multi):
        try:
            upstream = socket.create_connection(self.backend, timeout=10)
        except OSError as err:
            context.abort(grpc.StatusCode.UNAVAILABLE, "backend: %s" % err)
        upstream.settimeout(None)

        # A cancelled RPC leaves both loops blocked on the socket; shutting it
        # down is what wakes them.
        def drop():
            try:
                upstream.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        context.add_callback(drop)

        bad = []

        def pump_up():
            try:
                for message in requests:
                    for payload in decode_payloads(message):
                        upstream.sendall(payload)
                # The client's half-close is the tunnel's end of upload: the
                # backend sees EOF and may still answer what it has.
                upstream.shutdown(socket.SHUT_WR)
            except ValueError as err:
                bad.append(str(err))
                drop()
            except Exception:  # a cancel surfaces from the iterator in grpcio's own types
                drop()

        uploader = threading.Thread(target=pump_up, daemon=True)
        uploader.start()
        try:
            while True:
                try:
                    chunk = upstream.recv(16384)
                except OSError:
                    break
                if not chunk:
                    break
                yield encode_payloads([chunk])
        finally:
            drop()
            upstream.close()
        if bad:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad hunk: %s" % bad[0])


def parse_address(text, what):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise SystemExit("%s must be HOST:PORT, not %r" % (what, text))
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--service", default="GunService")
    parser.add_argument("--tun", default="Tun")
    parser.add_argument("--multi", default="TunMulti")
    parser.add_argument("--path", help="custom path /SERVICE/TUN|MULTI (overrides the three above)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--echo", action="store_true", help="echo every payload (the default)")
    mode.add_argument("--backend", help="bridge each RPC to a TCP connection to HOST:PORT")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    service, tun, multi = args.service, args.tun, args.multi
    if args.path:
        try:
            service, tun, multi = split_path(args.path)
        except ValueError as err:
            parser.error(str(err))
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    backend = parse_address(args.backend, "--backend") if args.backend else None

    # Blocked before grpcio starts its threads, so they inherit the mask and
    # the sigwait below is the only taker.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64), handlers=[GunHandler(service, tun, multi, backend)])
    if args.cert:
        with open(args.key, "rb") as key, open(args.cert, "rb") as cert:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        port = server.add_secure_port(args.listen, credentials)
    else:
        port = server.add_insecure_port(args.listen)
    if port == 0:
        print("cannot listen on %s" % args.listen, file=sys.stderr)
        return 1

    server.start()
    print("listening %d" % port, flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    server.stop(grace=0).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
