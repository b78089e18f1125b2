#!/usr/bin/python3
"""Turns Ethernet pcap captures of STTP traffic into seed inputs for the fuzz targets.

Usage: seeds.py CORPUS_DIR [PCAP...]

Writes, under CORPUS_DIR:
  record/      runs of raw ring records (the record target's raw-record op), a few dozen
               frames each, and the same runs re-cut as built segments
  framing/     each direction's reassembled byte stream in chunk-size-prefixed pieces
  control/     every non-DataPacket frame body
  timestamps/  every DataPacket payload, mode byte 0 (taken as it comes)
  connection_string/  every command a subscriber sent (selector byte, then the
               payload), and built commands: Subscribe in UTF-8 and UTF-16LE with each
               key, the modes words, the other commands
  signal_cache/  every UpdateSignalIndexCache payload (selector byte, then the
               payload), and built caches: version 1 and 2, plain and GZip, UTF-8 and
               UTF-16LE sources, with and without the unauthorized tail
Seeds are named by content hash, so rerunning adds nothing twice. The built seeds are
written even without captures.
"""
import gzip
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


# The fuzz targets' selector bytes. TextEncoding: 0 unknown, 1 UTF-16LE, 2 UTF-16BE,
# 3 UTF-8; command codes are an index into connection_string_fuzz's table.
ENC = {"unknown": 0, "utf-16le": 1, "utf-16be": 2, "utf-8": 3}
COMMAND_CODES = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                 0x0B, 0x0C, 0x0D, 0xD0, 0xDF, 0x42, 0x80]


def encode(text, enc):
    if enc == "utf-16le":
        return text.encode("utf-16-le")
    if enc == "utf-16be":
        return text.encode("utf-16-be")
    return text.encode("utf-8")


def command_seed(code, payload, enc):
    return bytes([(COMMAND_CODES.index(code) << 2) | ENC[enc]]) + payload


def cache_seed(version, enc, payload):
    return bytes([version | (ENC[enc] << 2)]) + payload


def cache_image(entries, enc, unauthorized):
    body = bytes(range(16)) + struct.pack(">i", len(entries))
    for rid, source, point in entries:
        src = encode(source, enc)
        body += struct.pack(">i", rid) + bytes(range(16, 32)) + struct.pack(">i", len(src)) + src
        body += struct.pack(">Q", point)
    if unauthorized is not None:
        body += struct.pack(">i", unauthorized) + b"\xAB" * (16 * unauthorized)
    return struct.pack(">i", len(body) + 4) + body


def built_seeds(corpus):
    subscribes = [
        "filterExpression={FILTER ActiveMeasurements WHERE SignalType='FREQ'}; includeTime=false",
        "throttled=True; publishInterval=0.5; processingInterval=100; lagTime=3; leadTime=1; "
        "useMillisecondResolution=true; filterExpression=PPA:1;PPA:2",
        "dataChannel={localport=9191}; assemblyInfo={source=tool; version=1.2.3}; flagWithoutValue",
        "startTimeConstraint=2027-01-04 10:00:00; stopTimeConstraint=*; dataChannel={port=7175}; "
        "x={a={b={c=1}}}",
    ]
    for text in subscribes:
        for enc in ("utf-8", "utf-16le"):
            cs = encode(text, enc)
            for flags in (0x02, 0x0A):
                put(corpus, "connection_string", command_seed(0x02, bytes([flags]) + struct.pack(">I", len(cs)) + cs, enc))
    for word in (0xE0000262, 0xC0000222, 0xC4000002):
        put(corpus, "connection_string", command_seed(0x06, struct.pack(">I", word), "unknown"))
    flt = encode("FILTER MeasurementDetail WHERE SignalAcronym <> 'STAT'", "utf-16le")
    put(corpus, "connection_string", command_seed(0x01, struct.pack(">I", len(flt)) + flt, "utf-16le"))
    put(corpus, "connection_string", command_seed(0x05, struct.pack(">i", 100), "utf-8"))
    put(corpus, "connection_string", command_seed(0x08, struct.pack(">I", 17), "utf-8"))
    put(corpus, "connection_string", command_seed(0x07, b"\xDE\xAD\xBE\xEF", "utf-8"))

    entries = [(1, "PPA", 12), (2, "PPA", 13), (-7, "SHELBY", 2**64 - 1), (9, "", 0)]
    for enc in ("utf-8", "utf-16le"):
        for tail in (None, 2):
            img = cache_image(entries, enc, tail)
            put(corpus, "signal_cache", cache_seed(2, enc, b"\x00" + img))
            put(corpus, "signal_cache", cache_seed(2, enc, b"\x01" + gzip.compress(img, mtime=0)))
            put(corpus, "signal_cache", cache_seed(1, enc, img))
            put(corpus, "signal_cache", cache_seed(0, "unknown", b"\x01" + img))
            put(corpus, "signal_cache", cache_seed(0, "unknown", gzip.compress(img, mtime=0)))


def command_frames_of(stream):
    """A subscriber's frames: a length, then the command code and its payload."""
    pos = 0
    while pos + 5 <= len(stream):
        L = struct.unpack(">I", stream[pos:pos + 4])[0]
        if L < 1 or pos + 4 + L > len(stream):
            break
        yield stream[pos + 4:pos + 4 + L]
        pos += 4 + L


def session_seeds(corpus, st):
    """A stream's commands or its signal index caches, in the encoding its modes name."""
    if len(st) < 5:
        return
    if st[4] in COMMAND_CODES and st[4] < 0x80:
        enc = "unknown"
        for body in command_frames_of(st):
            if body[0] == 0x06 and len(body) >= 5:
                enc = {0x000: "utf-16le", 0x100: "utf-16be", 0x200: "utf-8"}.get(
                    struct.unpack(">I", body[1:5])[0] & 0x300, "unknown")
            if body[0] in COMMAND_CODES:
                put(corpus, "connection_string", command_seed(body[0], body[1:], enc))
    else:
        for body in frames_of(st):
            if body[0] == 0x83:
                put(corpus, "signal_cache", cache_seed(0, "unknown", body[6:]))


def main():
    corpus = sys.argv[1]
    built_seeds(corpus)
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
            session_seeds(corpus, st)
            for body in frames_of(st):
                if body[0] == 0x82:
                    put(corpus, "timestamps", b"\x00" + body[6:])
                else:
                    put(corpus, "control", body)


if __name__ == "__main__":
    main()
