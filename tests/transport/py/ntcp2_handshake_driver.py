#!/usr/bin/env python3
"""Runs one NTCP2 handshake between an Alice and a Bob of ntcp2_peer.py in
memory, from fixed inputs, and prints the three messages and both sides'
final state as one JSON object.  No sockets.

  ntcp2_handshake_driver.py '<JSON inputs>'

Inputs (hex strings unless noted):
  version_alice, version_bob       2 to 5 (numbers, or decimal text)
  netid_alice, netid_bob           numbers, or decimal text
  alice_static, alice_eph          X25519 private keys
  bob_static, bob_eph              X25519 private keys
  bob_iv (16 bytes), bob_hash (32 bytes)
  alice_time_ms, bob_time_ms       each side's clock, as the versions
  alice_padding, bob_padding       the padding bytes of SessionRequest and SessionCreated
  router_info                      Alice's record, carried in SessionConfirmed
  mlkem_seed                       Alice's ML-KEM seed d || z (64 bytes), with ML-KEM
  encaps_ct, encaps_ss             what Bob's encapsulation gives, with ML-KEM

Python's ML-KEM draws its own randomness when it encapsulates, so Bob's
encapsulation is given; the encapsulation key he receives is still loaded
(and so checked) by cryptography, and Alice decapsulates for real.

Output: {"session_request", "session_created", "session_confirmed",
"m3p2_plain", "bob_version", "decaps_matches", "alice": {...}, "bob": {...}}
where each side has h, ck, k_ab, k_ba, sip_ab, sip_ba (all keys are test
keys).  A refusal prints {"error": ..., "code": ...}.  Exit status 0 on
success, 3 when this cryptography lacks the ML-KEM size asked for, 4 when a
side refused a message, 1 otherwise.
"""
import json
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

EXIT_UNAVAILABLE, EXIT_REFUSED, EXIT_FAULT = 3, 4, 1

try:
    import ntcp2_peer as peer
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
except ImportError as e:
    print(json.dumps({"error": "python3 cryptography is missing: %s" % e, "code": EXIT_UNAVAILABLE}))
    sys.exit(EXIT_UNAVAILABLE)


class FixedHandshake(peer.Handshake):
    """A handshake whose padding bytes are given."""

    def __init__(self, *args, padding=b"", **kwargs):
        super().__init__(*args, pad=len(padding), **kwargs)
        self.fixed_padding = padding

    def _pad(self, unpadded):
        return len(self.fixed_padding), self.fixed_padding


class FixedEncapsulation:
    """A peer encapsulation key that cryptography has loaded, encapsulating
    to the given ciphertext and secret."""

    def __init__(self, key, ct, ss):
        self.key, self.ct, self.ss = key, ct, ss

    def encapsulate(self):
        return self.ss, self.ct


def install_fixed_mlkem(seed, ct, ss):
    real = peer.mlkem_class

    def fixed(version, public):
        cls = real(version, public)
        if public:
            return types.SimpleNamespace(
                from_public_bytes=lambda data: FixedEncapsulation(cls.from_public_bytes(data), ct, ss))
        return types.SimpleNamespace(generate=lambda: cls.from_seed_bytes(seed))

    peer.mlkem_class = fixed


def router(static_hex, netid, iv=b"", ident_hash=b""):
    static = X25519PrivateKey.from_private_bytes(bytes.fromhex(static_hex))
    return types.SimpleNamespace(netid=netid, static=static, static_pub=peer.raw_public(static),
                                 iv=iv, hash=ident_hash)


def state(hs):
    k_ab, k_ba, sip_ab, sip_ba = peer.data_phase_keys(hs.noise.ck, hs.noise.h)
    return {"h": hs.noise.h.hex(), "ck": hs.noise.ck.hex(), "k_ab": k_ab.hex(), "k_ba": k_ba.hex(),
            "sip_ab": sip_ab.hex(), "sip_ba": sip_ba.hex()}


def run(inp):
    for name in ("version_alice", "version_bob", "netid_alice", "netid_bob", "alice_time_ms", "bob_time_ms"):
        inp[name] = int(inp[name])
    b = lambda name: bytes.fromhex(inp.get(name, ""))  # noqa: E731
    install_fixed_mlkem(b("mlkem_seed"), b("encaps_ct"), b("encaps_ss"))
    alice_me = router(inp["alice_static"], inp["netid_alice"])
    bob_me = router(inp["bob_static"], inp["netid_bob"], b("bob_iv"), b("bob_hash"))
    eph = lambda name: X25519PrivateKey.from_private_bytes(b(name))  # noqa: E731
    a = FixedHandshake(alice_me, inp["version_alice"], bob_me.hash, bob_me.static_pub, bob_me.iv,
                       eph=eph("alice_eph"), padding=b("alice_padding"),
                       clock=lambda: inp["alice_time_ms"] / 1000.0)
    bob = FixedHandshake(bob_me, inp["version_bob"], eph=eph("bob_eph"), padding=b("bob_padding"),
                         clock=lambda: inp["bob_time_ms"] / 1000.0)

    msg1, _ = a.session_request(b("router_info"))
    extra = bob.process_request_x(msg1[:64])
    req = bob.process_request_options(msg1[:64 + extra])
    bob.apply_padding(msg1[req["unpadded"]:req["unpadded"] + req["padding"]])
    if req["clock_skew"]:
        raise peer.PeerError("SessionRequest time difference %d exceeds clock skew" % req["skew"])

    msg2, _ = bob.session_created()
    head = a.created_head_length()
    created = a.process_created(msg2[:head])
    a.apply_padding(msg2[head:head + created["padding"]])

    msg3 = a.session_confirmed()
    plain = bob.process_confirmed(msg3)
    decaps = None
    if a.kem is not None and bob.kem is not None:
        decaps = a.kem.decapsulate(bob.kem.ct) == bob.kem.ss
    return {"session_request": msg1.hex(), "session_created": msg2.hex(),
            "session_confirmed": msg3.hex(), "m3p2_plain": plain.hex(), "bob_version": bob.version,
            "decaps_matches": decaps, "alice": state(a), "bob": state(bob)}


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return EXIT_FAULT
    try:
        out = run(json.loads(argv[1]))
    except peer.PeerError as e:
        unavailable = e.code == peer.EXIT_USAGE and "not available" in str(e)
        code = EXIT_UNAVAILABLE if unavailable else EXIT_REFUSED
        print(json.dumps({"error": str(e), "code": code}))
        return code
    except UnsupportedAlgorithm as e:
        print(json.dumps({"error": "cryptography backend: %s" % e, "code": EXIT_UNAVAILABLE}))
        return EXIT_UNAVAILABLE
    except Exception as e:  # noqa: BLE001 - reported to the calling test
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e), "code": EXIT_FAULT}))
        return EXIT_FAULT
    print(json.dumps(out, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
