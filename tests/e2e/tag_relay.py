#!/usr/bin/env python3
"""Plays a mirror port of a VLAN trunk for the end-to-end tests.

Reads the frames a namespace's interface receives from the publisher (TCP source
port PORT) and writes each of them, at once, into another interface as raw frames,
once per tag stack given: untagged ("-"), with one 802.1Q tag ("100"), or with an
outer service tag over an 802.1Q tag ("10.100" for 802.1ad, "x9100:10.100" for the
older 0x9100). The kernel behind the receiving interface has no VLAN device and
drops the tagged frames after the capture hook, as a host on a mirror port does.
A STACK written IF=STACK goes into interface IF instead of DST-IF; the copies of one
frame are written in the order given, one right after the other.

    tag_relay.py SRC-IF DST-IF PORT STACK... (runs until killed; counts on SIGTERM)
"""
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def tags_for(stack):
    if stack == "-":
        return b""
    outer_tpid = 0x88A8
    if stack.startswith("x9100:"):
        outer_tpid = 0x9100
        stack = stack[len("x9100:"):]
    ids = [int(v) for v in stack.split(".")]
    if len(ids) == 1:
        return struct.pack("!HH", 0x8100, ids[0])
    return struct.pack("!HHHH", outer_tpid, ids[0], 0x8100, ids[1])


def from_publisher(frame, port):
    if len(frame) < 14 + 20 + 20:
        return False
    ether_type = struct.unpack_from("!H", frame, 12)[0]
    if ether_type == 0x0800:
        if frame[14 + 9] != 6:
            return False
        tcp = 14 + (frame[14] & 0x0F) * 4
    elif ether_type == 0x86DD:
        if frame[14 + 6] != 6:
            return False
        tcp = 14 + 40
    else:
        return False
    return len(frame) >= tcp + 4 and struct.unpack_from("!H", frame, tcp)[0] == port


def main():
    src, dst, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    senders = {}

    def sender(dev):
        if dev not in senders:
            tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            tx.bind((dev, 0))
            senders[dev] = tx
        return senders[dev]

    copies = []
    for arg in sys.argv[4:]:
        dev, _, stack = arg.rpartition("=")
        copies.append((sender(dev or dst), tags_for(stack)))
    rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    rx.bind((src, 0))
    relayed = 0

    def done(*_):
        print(f"relayed {relayed} frames", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, done)
    print("ready", flush=True)
    while True:
        frame, addr = rx.recvfrom(65536)
        if addr[2] == PACKET_OUTGOING or not from_publisher(frame, port):
            continue
        # Every copy made before the first goes out, so they leave back to back.
        out = [(tx, frame[:12] + tags + frame[12:]) for tx, tags in copies]
        for tx, data in out:
            tx.send(data)
        relayed += 1


if __name__ == "__main__":
    main()
