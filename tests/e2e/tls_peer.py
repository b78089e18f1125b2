#!/usr/bin/env python3
"""A TLS server or client for the TLS end-to-end test.

  tls_peer.py serve ADDR PORT CERT KEY COUNT   accepts COUNT connections, one after the
                                               other; each sends 64 KiB and reads 4 KiB
  tls_peer.py connect ADDR PORT VERSION NAME   one connection with TLS VERSION (1.2 or
                                               1.3) and server name NAME; sends 4 KiB,
                                               reads 64 KiB, prints the version
  tls_peer.py trickle ADDR PORT CERT KEY SECS  accepts one connection and sends 2 KiB
                                               every 50 ms for SECS seconds
  tls_peer.py drain ADDR PORT                  one connection (TLS 1.3) that reads until
                                               the server closes; prints the bytes read

The certificate is not verified: the test looks at what the monitor sees of the
handshake, not at trust.
"""
import socket
import ssl
import sys
import time

SERVER_BYTES = 64 * 1024
CLIENT_BYTES = 4 * 1024


def read_exactly(s, n):
    got = 0
    while got < n:
        b = s.recv(min(16384, n - got))
        if not b:
            raise SystemExit(f"peer closed after {got} of {n} bytes")
        got += len(b)


def serve(addr, port, cert, key, count):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    with socket.create_server((addr, int(port)), reuse_port=False) as ls:
        ls.settimeout(30)
        print("listening", flush=True)
        for _ in range(int(count)):
            conn, _ = ls.accept()
            conn.settimeout(30)
            with ctx.wrap_socket(conn, server_side=True) as s:
                s.sendall(b"k" * SERVER_BYTES)
                read_exactly(s, CLIENT_BYTES)


def connect(addr, port, version, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    v = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[version]
    ctx.minimum_version = v
    ctx.maximum_version = v
    with socket.create_connection((addr, int(port)), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as s:
            read_exactly(s, SERVER_BYTES)
            s.sendall(b"c" * CLIENT_BYTES)
            print(s.version(), flush=True)


def trickle(addr, port, cert, key, secs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    with socket.create_server((addr, int(port))) as ls:
        ls.settimeout(30)
        print("listening", flush=True)
        conn, _ = ls.accept()
        conn.settimeout(30)
        with ctx.wrap_socket(conn, server_side=True) as s:
            end = time.monotonic() + float(secs)
            while time.monotonic() < end:
                s.sendall(b"t" * 2048)
                time.sleep(0.05)


def drain(addr, port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    got = 0
    with socket.create_connection((addr, int(port)), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="joined.kestrova.test") as s:
            print("connected", flush=True)
            while True:
                b = s.recv(16384)
                if not b:
                    break
                got += len(b)
    print(got, flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "serve":
        serve(*sys.argv[2:7])
    elif mode == "trickle":
        trickle(*sys.argv[2:7])
    elif mode == "drain":
        drain(*sys.argv[2:4])
    else:
        connect(*sys.argv[2:6])
