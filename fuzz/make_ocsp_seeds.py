#!/usr/bin/python3
"""Makes the seeds of fuzz/ocsp.cpp: OCSP responses made by `openssl ocsp` acting as responder
for the fuzz target's fixed leaf and issuer. Every key is Ed25519 from a fixed seed, so the
certificates come out byte for byte the same on every run; `--arrays` prints them as the C++
arrays the target holds. Run from anywhere: /usr/bin/python3 fuzz/make_ocsp_seeds.py [--arrays]"""
import datetime
import os
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "corpus", "ocsp")
START, END = datetime.datetime(2024, 1, 1), datetime.datetime(2030, 1, 1)


def key(n):
    return ed25519.Ed25519PrivateKey.from_private_bytes(bytes([n]) * 32)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, k, issuer, issuer_key, serial, ca=False, ocsp=False):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(k.public_key()).serial_number(serial).not_valid_before(START).not_valid_after(END))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), True)
    if ocsp:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.OCSP_SIGNING]), False)
    return b.sign(issuer_key, None)


ca_key, leaf_key, responder_key = key(1), key(2), key(3)
ca = cert("Fuzz OCSP CA", ca_key, "Fuzz OCSP CA", ca_key, 1, ca=True)
leaf = cert("www.example.com", leaf_key, "Fuzz OCSP CA", ca_key, 0x85)
responder = cert("Fuzz OCSP Responder", responder_key, "Fuzz OCSP CA", ca_key, 2, ocsp=True)


def der(c):
    return c.public_bytes(serialization.Encoding.DER)


if "--arrays" in sys.argv:
    for label, c in (("kOcspFuzzLeaf", leaf), ("kOcspFuzzIssuer", ca)):
        data = der(c)
        print("constexpr uint8_t %s[] = {" % label)
        for i in range(0, len(data), 16):
            print("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
        print("};")
    sys.exit(0)

os.makedirs(SEEDS, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    def path(n):
        return os.path.join(tmp, n)

    for label, c in (("ca", ca), ("leaf", leaf), ("responder", responder)):
        with open(path(label + ".pem"), "wb") as f:
            f.write(c.public_bytes(serialization.Encoding.PEM))
    for label, k in (("ca", ca_key), ("responder", responder_key)):
        with open(path(label + "-key.pem"), "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    for status, line in (("good", "V\t300101000000Z\t\t85\tunknown\t/CN=www.example.com\n"),
                         ("revoked", "R\t300101000000Z\t250101000000Z\t85\tunknown\t/CN=www.example.com\n"),
                         ("unknown", "")):
        with open(path("index.txt"), "w") as f:
            f.write(line)
        for h in ("sha1", "sha256"):
            subprocess.run(["openssl", "ocsp", "-" + h, "-issuer", path("ca.pem"), "-cert", path("leaf.pem"),
                            "-reqout", path("req.der")], check=True, capture_output=True)
            for signer, extra in (("issuer", ["-rsigner", path("ca.pem"), "-rkey", path("ca-key.pem")]),
                                  ("delegate", ["-rsigner", path("responder.pem"), "-rkey",
                                                path("responder-key.pem")]),
                                  ("delegate-key-id", ["-rsigner", path("responder.pem"), "-rkey",
                                                       path("responder-key.pem"), "-resp_key_id"]),
                                  ("issuer-window", ["-rsigner", path("ca.pem"), "-rkey", path("ca-key.pem"),
                                                     "-ndays", "1"])):
                subprocess.run(["openssl", "ocsp", "-index", path("index.txt"), "-CA", path("ca.pem"), "-reqin",
                                path("req.der"), "-respout",
                                os.path.join(SEEDS, "%s-%s-%s.der" % (status, h, signer))] + extra,
                               check=True, capture_output=True)
