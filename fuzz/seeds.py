#!/usr/bin/python3
"""Turns Ethernet pcap captures of STTP traffic into seed inputs for the fuzz targets.

Usage: seeds.py CORPUS_DIR PCAP...

Writes, under CORPUS_DIR:
  record/      runs of raw ring records (the record target's raw-record op), a few dozen
               frames each, and the same runs re-cut as built segments
  framing/     each direction's reassembled byte stream in chunk-size-prefixed pieces
  control/     every non-DataPacket frame body
  timestamps/  every DataPacket payload, mode byte 0 (taken as it comes)
Seeds are named by content hash, so rerunning adds nothing twice.
"""
import hashlib
import os
import struct
import sys


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    if magic == b"\xd4\xc3\xb2\xa1" or magic == b"\x4d\x3c\xb2\xa1":
        end = "<"
    elif magic == b"\xa1\xb2\xc3\xd4" or magic == b"\xa1\xb2\x3c\x4d":
        end = ">"
    else:
        raise SystemExit(f"{path}: not a classic pcap file")
    link = struct.unpack(end + "I", data[20:24])[0]
    pos = 24
    frames = []
    while pos + 16 <= len(data):
        incl = struct.unpack(end + "I", data[pos + 8:pos + 12])[0]
        pkt = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if link == 1:
            frames.append(pkt)
        elif link == 113 and len(pkt) >= 16:  # Linux cooked: give it an Ethernet header
            frames.append(b"\x00" * 12 + pkt[14:16] + pkt[16:])
    return frames


def tcp_segments(frame):
    """(src, dst, sport, dport, seq, flags, payload) of an IPv4/TCP frame, else None."""
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    if ip[9] != 6 or total < ihl + 20:
        return None
    tcp = ip[ihl:total]
    sport, dport, seq = struct.unpack(">HHI", tcp[:8])
    off = (tcp[12] >> 4) * 4
    return ip[12:16], ip[16:20], sport, dport, seq, tcp[13], tcp[off:]


def streams(frames):
    """Each direction's payload bytes in sequence order (no loss assumed: captures of
    loopback or a quiet veth)."""
    dirs = {}
    for fr in frames:
        s = tcp_segments(fr)
        if not s or not s[6]:
            continue
        key = s[:4]
        dirs.setdefault(key, {})[s[4]] = s[6]
    out = []
    for segs in dirs.values():
        buf = b""
        nxt = None
        for seq in sorted(segs, key=lambda q: (q - min(segs)) & 0xFFFFFFFF):
            p = segs[seq]
            if nxt is not None and seq != nxt:
                skip = (nxt - seq) & 0xFFFFFFFF
                if skip >= len(p):
                    continue
                p = p[skip:]
            buf += p
            nxt = (seq + len(segs[seq])) & 0xFFFFFFFF
        out.append(buf)
    return out


def frames_of(stream):
    pos = 0
    while pos + 10 <= len(stream):
        L = struct.unpack(">I", stream[pos:pos + 4])[0]
        if L < 6 or pos + 4 + L > len(stream):
            break
        yield stream[pos + 4:pos + 4 + L]
        pos += 4 + L


def put(corpus, sub, blob, limit=80):
    d = os.path.join(corpus, sub)
    os.makedirs(d, exist_ok=True)
    if len(os.listdir(d)) >= limit:
        return
    name = hashlib.sha1(blob).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob)


def main():
    corpus = sys.argv[1]
    for path in sys.argv[2:]:
        frames = read_pcap(path)
        for i in range(0, len(frames), 24):
            run = frames[i:i + 24]
            blob = b"".join(b"\x80" + struct.pack(">H", len(fr)) + fr for fr in run)
            put(corpus, "record", blob)
            # The same segments through the built-segment op: one connection, each
            # segment in order after the last.
            seg = b""
            for fr in run:
                s = tcp_segments(fr)
                if not s:
                    continue
                conn = 1 if s[2] in (7165,) else 0
                payload = s[6][:255]
                seg += bytes([0x00, conn, s[5], 0, 0, len(payload)]) + payload
            if seg:
                put(corpus, "record", seg)
        for st in streams(frames):
            if not st:
                continue
            chunks = b""
            pos = 0
            k = 0
            while pos < len(st) and len(chunks) < 16384:
                n = (37 * k + 11) % 256 + 1
                chunks += bytes([n - 1]) + st[pos:pos + n]
                pos += n
                k += 1
            put(corpus, "framing", chunks)
            for body in frames_of(st):
                if body[0] == 0x82:
                    put(corpus, "timestamps", b"\x00" + body[6:])
                else:
                    put(corpus, "control", body)


if __name__ == "__main__":
    main()
