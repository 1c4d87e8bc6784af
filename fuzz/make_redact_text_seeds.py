#!/usr/bin/python3
"""Writes the seeds of the redact_text fuzz target into fuzz/corpus/redact_text/: one byte of rule
switches, the keyword count, each keyword as a length byte and its bytes, then the text."""
import os

CASES = [
    (0x1F, [b"secret"], "Top SECRET 13812345678 a.b@ex.com".encode()),
    (0x01, [], "身份证11010519491231002X号 110105194912310021".encode()),
    (0x02, [], "电话13812345678 12812345678 138123456789".encode()),
    (0x04, [], b"a@b@c.com ada@example. x@y.zz"),
    (0x08, [], b"6222021234567890 6222021234567890123456"),
    (0x10, [], "¥ 1,234.50元 ￥88 $abc $ ".encode()),
    (0x00, [b"ab", b"b", "机".encode()], "abb 机密 AB".encode()),
    (0x1F, [b""], b""),
]

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "redact_text")
os.makedirs(folder, exist_ok=True)
for number, (rules, keywords, text) in enumerate(CASES, 1):
    data = bytes([rules, len(keywords)])
    for keyword in keywords:
        data += bytes([len(keyword)]) + keyword
    with open(os.path.join(folder, "s%02d.bin" % number), "wb") as f:
        f.write(data + text)
