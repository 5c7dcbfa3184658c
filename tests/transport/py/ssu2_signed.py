#!/usr/bin/env python3
"""The signed parts of SSU2 relay and peer-test messages, read from the
protocol description alone: what RelayRequest, RelayResponse and the two
PeerTest signatures cover, and Ed25519 signing and checking of them.
Importable, and a JSON-lines tool (one request per line on standard input,
one answer per line; hex for bytes):

  {"cmd": "keygen", ["seed": 32 bytes]}            -> {"seed", "public"}
  {"cmd": "signed_data", "kind": K, fields...}     -> {"data", "length"}
  {"cmd": "sign", "kind": K, "seed": .., fields...} -> {"body", "signature", "data"}
  {"cmd": "verify", "kind": K, "public": .., "body": .., hashes...} -> {"valid", "data"}

Kinds and their fields:
  relay_request      bob_hash, charlie_hash; nonce, tag, timestamp, version (numbers), endpoint
                     ("host:port" or hex of the 6 / 18 encoded bytes)
                     body: flag, nonce, tag, timestamp, version, asz, endpoint, signature
  relay_response     bob_hash; code, nonce, timestamp, [endpoint], [token (8 bytes, code 0)]
                     body: flag, code, nonce, timestamp, version 2, csz, endpoint, signature, token
  peer_test_alice    bob_hash; nonce, timestamp, endpoint
  peer_test_charlie  bob_hash, alice_hash; nonce, timestamp, endpoint
                     body (both): version 2, nonce, timestamp, asz, endpoint, signature
Every signature covers a 16-byte prologue, the hashes, then the message
bytes, and at most 128 bytes of all that (longer input is signed over its
first 128 bytes, on both sides).  A request that cannot be served answers
"ERROR <why>"; without `cryptography` the first line is "SKIP ...".
"""
import ipaddress
import os
import struct
import sys

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from ssu2_header import serve_lines
except ImportError as _e:
    if __name__ == "__main__":
        print("SKIP: python3 cryptography is missing (%s)" % _e)
        sys.exit(0)
    raise

SIGNED_DATA_CAPACITY = 128
SIG_LEN = 64
PROLOGUES = {"relay_request": b"RelayRequestData", "relay_response": b"RelayAgreementOK",
             "peer_test_alice": b"PeerTestValidate", "peer_test_charlie": b"PeerTestValidate"}


class SignedError(ValueError):
    pass


def signed_data(*pieces):
    """The bytes a signature covers: the pieces in order, at most 128 bytes."""
    return b"".join(pieces)[:SIGNED_DATA_CAPACITY]


def encode_endpoint(ep):
    """(host, port) -> port (2, big-endian) then 4 or 16 address bytes."""
    return struct.pack(">H", int(ep[1])) + ipaddress.ip_address(ep[0]).packed


def _endpoint(value):
    """[host, port], "a.b.c.d:port", "[v6]:port", or the encoded bytes in hex."""
    if isinstance(value, (list, tuple)):
        return encode_endpoint(value)
    if value.startswith("["):
        host, port = value[1:].split("]:")
        return encode_endpoint((host, port))
    if value.count(":") == 1 and "." in value:
        return encode_endpoint(value.split(":"))
    return bytes.fromhex(value)


# ------------------------------------------------------------------ bodies

def relay_request_fields(nonce, tag, timestamp, version, endpoint):
    """Body bytes 1 .. 14 + asz: nonce, tag, timestamp, version, asz, endpoint."""
    return struct.pack(">IIIBB", nonce, tag, timestamp, version, len(endpoint)) + endpoint


def relay_request_data(bob_hash, charlie_hash, fields):
    return signed_data(PROLOGUES["relay_request"], bob_hash, charlie_hash, fields)


def relay_response_fields(code, nonce, timestamp, endpoint=b""):
    """Body bytes 1 .. 11 + csz: code, nonce, timestamp, version 2, csz, endpoint."""
    return struct.pack(">BIIBB", code, nonce, timestamp, 2, len(endpoint)) + endpoint


def relay_response_data(bob_hash, fields):
    # the code (body byte 1) is not signed: the signature starts at the nonce
    return signed_data(PROLOGUES["relay_response"], bob_hash, fields[1:])


def peer_test_fields(nonce, timestamp, endpoint):
    """The first asz + 10 bytes of the message data."""
    return struct.pack(">BIIB", 2, nonce, timestamp, len(endpoint)) + endpoint


def peer_test_data(kind, bob_hash, fields, alice_hash=None):
    if kind == "peer_test_charlie":
        return signed_data(PROLOGUES[kind], bob_hash, alice_hash, fields)
    return signed_data(PROLOGUES[kind], bob_hash, fields)


def sign(seed, data):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(data)


def verify(public, data, signature):
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(signature, data)
        return True
    except (InvalidSignature, ValueError):
        return False


def public_of(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def build(kind, seed, bob_hash, charlie_hash=None, alice_hash=None, nonce=0, tag=0, timestamp=0,
          version=2, endpoint=b"", code=0, token=b""):
    """(whole block body, signature, signed data) of one signed message."""
    if kind == "relay_request":
        fields = relay_request_fields(nonce, tag, timestamp, version, endpoint)
        data = relay_request_data(bob_hash, charlie_hash, fields)
        sig = sign(seed, data)
        return b"\0" + fields + sig, sig, data
    if kind == "relay_response":
        fields = relay_response_fields(code, nonce, timestamp, endpoint if code == 0 else b"")
        data = relay_response_data(bob_hash, fields)
        sig = sign(seed, data)
        return b"\0" + fields + sig + (token if code == 0 else b""), sig, data
    if kind in ("peer_test_alice", "peer_test_charlie"):
        fields = peer_test_fields(nonce, timestamp, endpoint)
        data = peer_test_data(kind, bob_hash, fields, alice_hash)
        sig = sign(seed, data)
        return fields + sig, sig, data
    raise SignedError("unknown kind %r" % (kind,))


def split(kind, body, sig_len=SIG_LEN):
    """(signed message bytes, signature) of a received body, as the reader cuts it."""
    if kind == "relay_request":
        if len(body) < 15:
            raise SignedError("RelayRequest body too short")
        asz = body[14]
        end = 15 + asz
        return body[1:end], body[end:end + sig_len]
    if kind == "relay_response":
        if len(body) < 12:
            raise SignedError("RelayResponse body too short")
        csz = body[11]
        end = 12 + csz
        return body[1:end], body[end:end + sig_len]
    if kind in ("peer_test_alice", "peer_test_charlie"):
        if len(body) < 10:
            raise SignedError("PeerTest data too short")
        end = 10 + body[9]
        return body[:end], body[end:end + sig_len]
    raise SignedError("unknown kind %r" % (kind,))


def check(kind, public, body, bob_hash, charlie_hash=None, alice_hash=None):
    """(valid, signed data) of a received body."""
    fields, sig = split(kind, body)
    if kind == "relay_request":
        data = relay_request_data(bob_hash, charlie_hash, fields)
    elif kind == "relay_response":
        data = relay_response_data(bob_hash, fields)
    else:
        data = peer_test_data(kind, bob_hash, fields, alice_hash)
    return len(sig) == SIG_LEN and verify(public, data, sig), data


# -------------------------------------------------------------- tool mode

def _b(req, name, default=b""):
    v = req.get(name)
    return bytes.fromhex(v) if v is not None else default


def _fields(req):
    ep = req.get("endpoint")
    return dict(nonce=int(req.get("nonce", 0)), tag=int(req.get("tag", 0)),
                timestamp=int(req.get("timestamp", 0)), version=int(req.get("version", 2)),
                endpoint=_endpoint(ep) if ep else b"", code=int(req.get("code", 0)), token=_b(req, "token"))


def serve(req):
    cmd, kind = req.get("cmd"), req.get("kind")
    if cmd == "keygen":
        seed = _b(req, "seed") or os.urandom(32)
        return {"seed": seed.hex(), "public": public_of(seed).hex()}
    hashes = dict(bob_hash=_b(req, "bob_hash"), charlie_hash=_b(req, "charlie_hash"),
                  alice_hash=_b(req, "alice_hash"))
    if cmd == "signed_data":
        f = _fields(req)
        if kind == "relay_request":
            data = relay_request_data(hashes["bob_hash"], hashes["charlie_hash"], relay_request_fields(
                f["nonce"], f["tag"], f["timestamp"], f["version"], f["endpoint"]))
        elif kind == "relay_response":
            data = relay_response_data(hashes["bob_hash"], relay_response_fields(
                f["code"], f["nonce"], f["timestamp"], f["endpoint"] if f["code"] == 0 else b""))
        elif kind in ("peer_test_alice", "peer_test_charlie"):
            data = peer_test_data(kind, hashes["bob_hash"], peer_test_fields(f["nonce"], f["timestamp"],
                                                                             f["endpoint"]), hashes["alice_hash"])
        else:
            raise SignedError("unknown kind %r" % (kind,))
        return {"data": data.hex(), "length": len(data)}
    if cmd == "sign":
        body, sig, data = build(kind, _b(req, "seed"), **hashes, **_fields(req))
        return {"body": body.hex(), "signature": sig.hex(), "data": data.hex()}
    if cmd == "verify":
        valid, data = check(kind, _b(req, "public"), _b(req, "body"), **hashes)
        return {"valid": valid, "data": data.hex()}
    raise SignedError("unknown request %r" % (cmd,))


def main():
    return serve_lines(serve, (SignedError, ValueError, KeyError, TypeError))


if __name__ == "__main__":
    sys.exit(main())
