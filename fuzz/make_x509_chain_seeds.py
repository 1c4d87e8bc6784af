#!/usr/bin/python3
"""Makes the seeds of fuzz/x509_chain.cpp: chains (leaf first, each certificate behind a 2-byte
big-endian length) under the fuzz target's fixed anchor, a P-256 key made from the scalar below
with the subject CN=Fuzz Root. Built with python3-cryptography; run with Debian's interpreter.
Run from anywhere: /usr/bin/python3 fuzz/make_x509_chain_seeds.py"""
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "corpus", "x509_chain")
ROOT_SCALAR = 0x1D5E7A3B9C0F42D1A6B8E3F5C7092D4B6E8A1C3F5D7092B4C6E8A0D2F4B6C8E1
ROOT = ec.derive_private_key(ROOT_SCALAR, ec.SECP256R1())
START, END = datetime.datetime(2024, 1, 1), datetime.datetime(2030, 1, 1)
SERIAL = [100]


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject, key, issuer, issuer_key, ca, extra=(), sans=("www.example.com",), path_len=None,
         algorithm=hashes.SHA256()):
    SERIAL[0] += 1
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(SERIAL[0]).not_valid_before(START).not_valid_after(END)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=path_len), True))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), True)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)
        b = b.add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address(s[1:-1])) if s.startswith("[") else x509.DNSName(s) for s in sans]),
            False)
    for value, critical in extra:
        b = b.add_extension(value, critical)
    if isinstance(issuer_key, ed25519.Ed25519PrivateKey):
        algorithm = None
    return b.sign(issuer_key, algorithm).public_bytes(serialization.Encoding.DER)


def write(file_name, chain):
    with open(os.path.join(SEEDS, file_name), "wb") as f:
        for der in chain:
            f.write(len(der).to_bytes(2, "big") + der)


p256, p384, edkey = (ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP384R1()),
                     ed25519.Ed25519PrivateKey.generate())
leaf_key = ec.generate_private_key(ec.SECP256R1())
inter = cert("Fuzz Inter", p256, "Fuzz Root", ROOT, True, path_len=0)
write("p256-chain", [cert("leaf", leaf_key, "Fuzz Inter", p256, False), inter])
write("direct", [cert("leaf", leaf_key, "Fuzz Root", ROOT, False, algorithm=hashes.SHA384())])
inter384 = cert("Fuzz Inter 384", p384, "Fuzz Root", ROOT, True)
write("p384-chain", [cert("leaf", leaf_key, "Fuzz Inter 384", p384, False, algorithm=hashes.SHA512()), inter384])
inter_ed = cert("Fuzz Inter Ed", edkey, "Fuzz Root", ROOT, True)
write("ed25519-chain", [cert("leaf", leaf_key, "Fuzz Inter Ed", edkey, False), inter_ed])
nc = x509.NameConstraints(permitted_subtrees=[x509.DNSName("example.com"),
                                              x509.IPAddress(ipaddress.ip_network("192.0.2.0/24"))],
                          excluded_subtrees=[x509.DNSName("bad.example.com")])
inter_nc = cert("Fuzz Inter NC", p256, "Fuzz Root", ROOT, True, extra=[(nc, False)])
write("name-constraints", [cert("leaf", leaf_key, "Fuzz Inter NC", p256, False,
                                sans=("www.example.com", "[192.0.2.7]")), inter_nc])
low = cert("Fuzz Low", p384, "Fuzz Inter", p256, True)
write("three-deep", [cert("leaf", leaf_key, "Fuzz Low", p384, False), low, inter])
print("root public key:", ROOT.public_key().public_bytes(serialization.Encoding.X962,
                                                        serialization.PublicFormat.UncompressedPoint)[1:].hex())
print("root subject:", name("Fuzz Root").public_bytes().hex())
