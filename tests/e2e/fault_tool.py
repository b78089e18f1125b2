#!/usr/bin/python3
"""Fault makers for the end-to-end fault tests.

  fault_tool.py relay  --listen IP:PORT --upstream IP:PORT [--reset-after-data N]
                       [--garbage-every K --garbage-len G] --summary FILE
      A publisher-side relay in front of sttp-sim's publisher. It forwards the
      subscriber's bytes upstream as they come and the publisher's stream frame by
      frame, so it knows exactly what the monitor was shown. --reset-after-data N: on
      the first connection, after N DataPacket frames, it sends the first half of the
      next frame and then resets the connection (RST); later connections are relayed
      whole. --garbage-every K: after every K frames, G bytes that can never begin a
      frame header (each at least 0x05, so every 4-byte window reads as a length
      above 64 MiB) go out between frames. On SIGTERM it writes a JSON summary:
      {"data": n, "other": n, "garbage": n, "tail": n, "connections": n, "resets": n}
      ("tail": garbage bytes at a stream's very end that no header check reaches).

  fault_tool.py huge   --listen IP:PORT --send-mib M --stall S
      Sends one header announcing a 64 MiB frame (length 67108864, payload length
      67108858), then M MiB of its payload, then holds the connection S seconds (or
      until SIGTERM) and closes it with FIN.

  fault_tool.py sink   --connect IP:PORT
      Connects and reads until the peer closes.

  fault_tool.py segs   --to IP:PORT --count N --seed S
      N raw TCP segments to the port: random source ports (1024-30000, away from the
      ephemeral range real connections use), random sequence numbers, flags and
      payloads (0-1400 random bytes).
"""
import argparse
import json
import os
import random
import select
import signal
import socket
import struct
import sys
import time

MAX_FRAME = 67108864


def endpoint(s):
    host, port = s.rsplit(":", 1)
    return host, int(port)


def relay(a):
    summary = {"data": 0, "other": 0, "garbage": 0, "tail": 0, "connections": 0, "resets": 0}
    stop = [False]

    def on_term(*_):
        stop[0] = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    rng = random.Random(7)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(endpoint(a.listen))
    ls.listen(8)
    ls.settimeout(0.2)
    print("relay listening", flush=True)
    while not stop[0]:
        try:
            cs, _ = ls.accept()
        except socket.timeout:
            continue
        summary["connections"] += 1
        first = summary["connections"] == 1
        cs.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        us = socket.create_connection(endpoint(a.upstream))
        buf = b""
        frames = 0
        data_here = 0
        trailing = 0  # garbage bytes since the last whole frame
        alive = True
        while alive and not stop[0]:
            r, _, _ = select.select([cs, us], [], [], 0.2)
            if cs in r:
                b = cs.recv(65536)
                if not b:
                    break
                us.sendall(b)
            if us not in r:
                continue
            b = us.recv(65536)
            if not b:
                break
            buf += b
            out = b""
            while len(buf) >= 4:
                L = struct.unpack(">I", buf[:4])[0]
                if len(buf) < L + 4:
                    break
                frame, buf = buf[:L + 4], buf[L + 4:]
                is_data = L >= 1 and frame[4] == 0x82
                if first and a.reset_after_data and is_data and data_here == a.reset_after_data:
                    # Half of this frame, then a reset: the monitor's direction ends
                    # mid-frame.
                    cs.sendall(out + frame[:len(frame) // 2])
                    time.sleep(0.3)
                    cs.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    cs.close()
                    summary["resets"] += 1
                    alive = False
                    out = b""
                    break
                out += frame
                trailing = 0
                frames += 1
                if is_data:
                    summary["data"] += 1
                    data_here += 1
                else:
                    summary["other"] += 1
                if a.garbage_every and frames % a.garbage_every == 0:
                    g = bytes(rng.randrange(5, 256) for _ in range(a.garbage_len))
                    out += g
                    summary["garbage"] += len(g)
                    trailing = len(g)
            if alive and out:
                cs.sendall(out)
        us.close()
        if alive:
            cs.close()
        # The last 3 bytes of a stream are never examined as a header (fewer than 4
        # remain), so garbage there is discarded at the end, not dropped one by one.
        summary["tail"] += min(3, trailing)
    with open(a.summary, "w") as f:
        json.dump(summary, f)


def huge(a):
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(endpoint(a.listen))
    ls.listen(1)
    print("huge listening", flush=True)
    cs, _ = ls.accept()
    cs.sendall(struct.pack(">IBBI", MAX_FRAME, 0x82, 0x00, MAX_FRAME - 6))
    chunk = bytes(1 << 20)
    for _ in range(a.send_mib):
        cs.sendall(chunk)
    print("sent", flush=True)
    end = time.time() + a.stall
    while time.time() < end and not stop[0]:
        time.sleep(0.1)
    cs.shutdown(socket.SHUT_WR)
    cs.close()
    print("closed", flush=True)


def sink(a):
    s = socket.create_connection(endpoint(a.connect))
    try:
        while s.recv(1 << 20):
            pass
    except OSError:
        pass


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def segs(a):
    rng = random.Random(a.seed)
    host, port = endpoint(a.to)
    dst = socket.inet_aton(host)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    # The kernel builds the IPv4 header; the source address is the peer's own.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect((host, port))
    src = socket.inet_aton(probe.getsockname()[0])
    probe.close()
    for _ in range(a.count):
        sport = rng.randrange(1024, 30000)
        flags = rng.randrange(0, 256) & ~0x04  # no RST: keep the kernel's answers quiet
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 1401)))
        hdr = struct.pack("!HHIIBBHHH", sport, port, rng.getrandbits(32), rng.getrandbits(32), 5 << 4, flags,
                          65535, 0, 0)
        pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(hdr) + len(payload))
        c = csum(pseudo + hdr + payload)
        hdr = hdr[:16] + struct.pack("!H", c) + hdr[18:]
        s.sendto(hdr + payload, (host, 0))
    print(f"sent {a.count} segments", flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("relay")
    r.add_argument("--listen", required=True)
    r.add_argument("--upstream", required=True)
    r.add_argument("--reset-after-data", type=int, default=0)
    r.add_argument("--garbage-every", type=int, default=0)
    r.add_argument("--garbage-len", type=int, default=0)
    r.add_argument("--summary", required=True)
    h = sub.add_parser("huge")
    h.add_argument("--listen", required=True)
    h.add_argument("--send-mib", type=int, default=60)
    h.add_argument("--stall", type=float, default=10)
    k = sub.add_parser("sink")
    k.add_argument("--connect", required=True)
    g = sub.add_parser("segs")
    g.add_argument("--to", required=True)
    g.add_argument("--count", type=int, default=500)
    g.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    {"relay": relay, "huge": huge, "sink": sink, "segs": segs}[a.cmd](a)


if __name__ == "__main__":
    main()
