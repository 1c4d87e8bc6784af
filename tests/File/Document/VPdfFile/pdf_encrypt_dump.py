#!/usr/bin/python3
"""Reference values for the security handler tests, from pikepdf and qpdf.

Reads lines "path<TAB>hex password<TAB>hex password ..." on standard input. The first password must
open the file. For each file prints one line "file <path>" with the /Encrypt values as "name=hex" or
"name=number" tokens, then one line "key <hex password> <hex file key or ->" per password, the key
as qpdf --show-encryption-key gives it with the password taken as bytes.
"""
import subprocess
import sys

import pikepdf


def hexof(value):
    return bytes(value).hex() if value is not None else ""


def qpdf_key(path, password):
    out = subprocess.run(["qpdf", "--password-mode=bytes", b"--password=" + password, "--show-encryption",
                          "--show-encryption-key", path], capture_output=True).stdout.decode("latin-1")
    for line in out.splitlines():
        if line.startswith("Encryption key = "):
            key = line[len("Encryption key = "):].strip()
            return key if key else "-"
    return "-"


def main():
    for line in sys.stdin:
        parts = line.rstrip("\n").split("\t")
        if not parts or not parts[0]:
            continue
        path = parts[0]
        passwords = [bytes.fromhex(p) for p in parts[1:]]
        tokens = ["file", path.replace(" ", "%20")]
        try:
            pdf = pikepdf.open(path, password=passwords[0] if passwords else b"")
        except Exception:
            print(" ".join(tokens + ["error=open"]), flush=True)
            continue
        enc = pdf.trailer.get("/Encrypt")
        for name in ("V", "R", "Length", "P"):
            v = enc.get("/" + name) if enc is not None else None
            if v is not None:
                tokens.append("%s=%d" % (name, int(v)))
        for name in ("O", "U", "OE", "UE", "Perms"):
            v = enc.get("/" + name) if enc is not None else None
            if v is not None:
                tokens.append("%s=%s" % (name, hexof(v)))
        ids = pdf.trailer.get("/ID")
        if ids is not None and len(ids) > 0:
            tokens.append("ID=" + hexof(ids[0]))
        em = enc.get("/EncryptMetadata") if enc is not None else None
        if em is not None:
            tokens.append("EncryptMetadata=%d" % (1 if bool(em) else 0))
        cf = enc.get("/CF") if enc is not None else None
        stmf = str(enc.get("/StmF", "/StdCF")) if enc is not None else "/StdCF"
        if cf is not None and stmf in cf and "/CFM" in cf[stmf]:
            tokens.append("CFM=" + str(cf[stmf]["/CFM"]).lstrip("/"))
        pdf.close()
        print(" ".join(tokens), flush=True)
        for p in passwords:
            print("key %s %s" % (p.hex() or "-", qpdf_key(path, p)), flush=True)


main()
