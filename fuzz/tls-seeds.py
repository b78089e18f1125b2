#!/usr/bin/env python3
"""Writes the seed corpus of the TLS fuzz target (fuzz/corpus/tls).

  fuzz/tls-seeds.py [out-dir]

Real handshakes of Debian's OpenSSL through python3's ssl module, in memory (no
socket): a TLS 1.2 and a TLS 1.3 connection with a self-signed certificate made
here, each direction written as one seed, cut into 5000-byte chunks the way the
fuzz target reads its input (a 0xFF step byte before each chunk), and once more in
168-byte pieces (step byte 0xA7), so records and messages span the pieces.
"""
import hashlib
import os
import ssl
import subprocess
import sys
import tempfile

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tls")


def handshake(version, cert, key, name):
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.check_hostname = False
    client_ctx.verify_mode = ssl.CERT_NONE
    for ctx in (server_ctx, client_ctx):
        ctx.minimum_version = ctx.maximum_version = version
    c_in, c_out, s_in, s_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    client = client_ctx.wrap_bio(c_in, c_out, server_hostname=name)
    server = server_ctx.wrap_bio(s_in, s_out, server_side=True)
    to_server, to_client = bytearray(), bytearray()
    done = [False, False]
    for _ in range(20):
        for i, side in enumerate((client, server)):
            if not done[i]:
                try:
                    side.do_handshake()
                    done[i] = True
                except ssl.SSLWantReadError:
                    pass
        a, b = c_out.read(), s_out.read()
        to_server += a
        to_client += b
        s_in.write(a)
        c_in.write(b)
        if all(done) and not a and not b:
            break
    client.write(b"c" * 300)
    server.write(b"s" * 3000)
    to_server += c_out.read()
    to_client += s_out.read()
    return bytes(to_server), bytes(to_client)


def chunked(data, step, size):
    out = bytearray()
    for at in range(0, len(data), size):
        out.append(step)
        out += data[at:at + size]
    return bytes(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=seed.example/O=Kestrova"],
                       check=True, capture_output=True)
        seeds = []
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for direction in handshake(version, cert, key, "seed.example"):
                seeds.append(chunked(direction, 0xFF, 5000))
                seeds.append(chunked(direction, 0xA7, 168))
    for s in seeds:
        with open(os.path.join(OUT, hashlib.sha1(s).hexdigest()[:16]), "wb") as f:
            f.write(s)
    print(f"{len(seeds)} seeds in {OUT}")


if __name__ == "__main__":
    main()
