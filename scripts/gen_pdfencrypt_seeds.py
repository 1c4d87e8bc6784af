#!/usr/bin/python3
"""Writes the seeds of the pdfencrypt fuzz target (fuzz/corpus/pdfencrypt/) with qpdf and
python3-pikepdf: a small PDF encrypted in each scheme qpdf writes, once as a file seed (first byte
1) and once as a field record (first byte 0) holding its /Encrypt values and the user password
"user", so that the fuzzer starts from inputs that authenticate.

Usage: scripts/gen_pdfencrypt_seeds.py
"""
import os
import struct
import subprocess
import tempfile

import pikepdf

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "pdfencrypt")

SCHEMES = {
    "rc4-40": ["40"],
    "rc4-128": ["128", "--use-aes=n"],
    "rc4-128-r4-clearmeta": ["128", "--use-aes=n", "--cleartext-metadata"],
    "aesv2": ["128", "--use-aes=y"],
    "aes256-r5": ["256", "--force-R5"],
    "aes256-r6": ["256"],
}


def source_pdf():
    content = b"BT /F1 12 Tf 10 10 Td (Hello) Tj ET"
    bodies = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Title (A title) >>",
    ]
    out = b"%PDF-1.7\n"
    offsets = []
    for i, body in enumerate(bodies):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += (b"trailer\n<< /Size %d /Root 1 0 R /Info 5 0 R /ID [<00112233445566778899aabbccddeeff> "
            b"<00112233445566778899aabbccddeeff>] >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref))
    return out


def record(path):
    pdf = pikepdf.open(path, password="user")
    enc = pdf.trailer.Encrypt
    cf = enc.get("/CF")
    aesv2 = cf is not None and str(cf.get("/StdCF", {}).get("/CFM", "")) == "/AESV2"
    clear = enc.get("/EncryptMetadata") is not None and not bool(enc.EncryptMetadata)
    flags = (1 if aesv2 else 0) | (2 if clear else 0) | (4 if "/Length" in enc else 0)
    fields = [bytes(enc.get("/" + k, b"")) for k in ("O", "U", "OE", "UE", "Perms")]
    fields.append(bytes(pdf.trailer.ID[0]))
    fields.append(b"user")
    out = bytes([0, int(enc.V) & 0xFF, int(enc.R) & 0xFF])
    out += struct.pack(">hB", int(enc.get("/Length", 0)), flags)
    out += struct.pack(">i", int(enc.P))
    out += bytes(len(f) for f in fields) + b"".join(fields) + b"some object data to round-trip"
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.pdf")
        with open(src, "wb") as f:
            f.write(source_pdf())
        for name, args in SCHEMES.items():
            enc = os.path.join(tmp, name + ".pdf")
            subprocess.run(["qpdf", "--allow-weak-crypto", "--encrypt", "user", "owner"] + args +
                           ["--", src, enc], check=True)
            with open(enc, "rb") as f:
                data = f.read()
            with open(os.path.join(OUT, "file-" + name), "wb") as f:
                f.write(b"\x01" + data)
            with open(os.path.join(OUT, "fields-" + name), "wb") as f:
                f.write(record(enc))


main()
