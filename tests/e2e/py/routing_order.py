#!/usr/bin/env python3
"""Kademlia order of routers around a key, written from the description of
the network database alone (an independent check on the routers' choices).

One request per line on standard input, one answer line each:

  random                 -> a random 32-byte key in the network's base64
  order KEY HASH...      -> the hashes, nearest first: the XOR of each
                            identity hash with today's routing key of KEY
                            (SHA-256 of the 32 key bytes followed by the UTC
                            date as YYYYMMDD), compared as big numbers
  ERROR <why>            -> a request that could not be answered

Hashes and keys use the network's base64 alphabet ('-' and '~' in place of
'+' and '/').
"""
import base64
import datetime
import hashlib
import os
import sys

ALT = b"-~"


def decode(text):
    raw = base64.b64decode(text.encode(), altchars=ALT, validate=True)
    if len(raw) != 32:
        raise ValueError("%s is not 32 bytes" % text)
    return raw


def encode(raw):
    return base64.b64encode(raw, altchars=ALT).decode()


def routing_key(key, day):
    return hashlib.sha256(key + day.strftime("%Y%m%d").encode()).digest()


def order(key_text, hashes, day):
    rk = int.from_bytes(routing_key(decode(key_text), day), "big")
    return sorted(hashes, key=lambda h: int.from_bytes(decode(h), "big") ^ rk)


def answer(line, day):
    words = line.split()
    if words == ["random"]:
        return encode(os.urandom(32))
    if len(words) >= 2 and words[0] == "order":
        return " ".join(order(words[1], words[2:], day))
    raise ValueError("unknown request: " + line)


def main():
    day = datetime.datetime.now(datetime.timezone.utc).date()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            print(answer(line, day))
        except (ValueError, base64.binascii.Error) as e:
            print("ERROR %s" % e)


if __name__ == "__main__":
    main()
