#!/usr/bin/python3
# Writes the seeds of the ecdsa_der fuzz target into this folder: canonical signatures at the
# widths of P-256, P-384 and P-521 (short form, the 0x81 long form, a needed sign byte) and a few
# encodings the decoder refuses. Needs nothing beyond Python.
import os

here = os.path.dirname(os.path.abspath(__file__))


def integer(value):
    body = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    if body[0] & 0x80:
        body = b"\x00" + body
    return b"\x02" + bytes([len(body)]) + body


def sequence(content):
    if len(content) < 128:
        return b"\x30" + bytes([len(content)]) + content
    return b"\x30\x81" + bytes([len(content)]) + content


seeds = {
    "smallest": sequence(integer(1) + integer(1)),
    "p256-sign-byte": sequence(integer(0x80 << 248 | 5) + integer(3 << 250)),
    "p384": sequence(integer(0x7F << 376 | 9) + integer(0x42 << 376)),
    "p521-long-form": sequence(integer(0x1FF << 512 | 77) + integer(0x1AB << 512 | 1)),
    "needless-zero": b"\x30\x07\x02\x02\x00\x7f\x02\x01\x01",
    "negative": b"\x30\x06\x02\x01\x80\x02\x01\x01",
    "trailing-byte": sequence(integer(1) + integer(1)) + b"\x00",
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
