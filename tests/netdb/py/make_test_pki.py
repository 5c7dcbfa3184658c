#!/usr/bin/env python3
"""Makes the keys and certificates of the reseed tests with the openssl
command line, into tests/netdb/certs/ (or the folder given):

- signer.key / signer.crt: the RSA-4096 reseed signer, self-signed, issuer
  CN "test-signer@vantro.test"; the certificate goes to certificates/reseed/.
- other_signer.key: another RSA-4096 key (a bundle signed under the known
  name with the wrong key).
- short_signer.key: an RSA-2048 key (a signature of the wrong length).
- ca.key / ca.crt: the test CA that the HTTPS tests trust.
- server.key / server.crt: the loopback HTTPS server, for IP 127.0.0.1 and
  DNS localhost, issued by the test CA.
- wrongname.key / wrongname.crt: issued by the test CA for reseed.invalid.
- rogue_ca.key / rogue_ca.crt, rogue.key / rogue.crt: a server certificate
  for 127.0.0.1 from a CA nobody trusts.

Everything is valid for 100 years. Run once; the output is committed.
"""
import os
import subprocess
import sys
import tempfile

DAYS = "36500"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def rsa_key(path, bits):
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-out", path)


def ec_key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def self_signed(key, crt, subject, ca=False):
    ext = ["-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"] if ca else []
    openssl("req", "-x509", "-new", "-key", key, "-out", crt, "-days", DAYS, "-subj", subject,
            "-sha256", *ext)


def issued(key, crt, subject, san, ca_key, ca_crt, work):
    csr = os.path.join(work, "req.csr")
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-key", key, "-out", csr, "-subj", subject)
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
            "-out", crt, "-days", DAYS, "-sha256", "-extfile", ext)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "certs")
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    with tempfile.TemporaryDirectory() as work:
        rsa_key(p("signer.key"), 4096)
        self_signed(p("signer.key"), p("signer.crt"), "/O=Vantro Tests/CN=test-signer@vantro.test")
        rsa_key(p("other_signer.key"), 4096)
        rsa_key(p("short_signer.key"), 2048)

        ec_key(p("ca.key"))
        self_signed(p("ca.key"), p("ca.crt"), "/O=Vantro Tests/CN=Vantro Test CA", ca=True)
        ec_key(p("server.key"))
        issued(p("server.key"), p("server.crt"), "/CN=localhost", "IP:127.0.0.1,DNS:localhost",
               p("ca.key"), p("ca.crt"), work)
        ec_key(p("wrongname.key"))
        issued(p("wrongname.key"), p("wrongname.crt"), "/CN=reseed.invalid",
               "DNS:reseed.invalid", p("ca.key"), p("ca.crt"), work)
        ec_key(p("rogue_ca.key"))
        self_signed(p("rogue_ca.key"), p("rogue_ca.crt"), "/O=Elsewhere/CN=Rogue CA", ca=True)
        ec_key(p("rogue.key"))
        issued(p("rogue.key"), p("rogue.crt"), "/CN=localhost", "IP:127.0.0.1,DNS:localhost",
               p("rogue_ca.key"), p("rogue_ca.crt"), work)
    for name in os.listdir(out):
        if name.endswith(".srl"):
            os.remove(p(name))


if __name__ == "__main__":
    main()
