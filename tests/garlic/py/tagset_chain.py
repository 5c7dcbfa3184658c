#!/usr/bin/env python3
"""Tags and keys of one ratchet tag set, from the independent model.

  tagset_chain.py ROOT_HEX K_HEX COUNT [KEY_INDEX...]
  tagset_chain.py --reply CK_HEX COUNT [KEY_INDEX...]

Prints one JSON object: "tags" (COUNT tags from index 0), "keys" (the key of
each KEY_INDEX) and "next_root_key". --reply makes the New Session Reply tag
set of a chaining key."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ratchet_model as rm  # noqa: E402


def main(argv):
    if argv[0] == "--reply":
        ts = rm.reply_tag_set(bytes.fromhex(argv[1]))
        rest = argv[2:]
    else:
        ts = rm.TagSet(bytes.fromhex(argv[0]), bytes.fromhex(argv[1]))
        rest = argv[2:]
    count = int(rest[0])
    keys = {i: ts.symm_key(int(i)).hex() for i in rest[1:]}
    root = ts.next_root_key.hex()
    tags = [ts.next_tag()[1].hex() for _ in range(count)]
    print(json.dumps({"tags": tags, "keys": keys, "next_root_key": root}))


if __name__ == "__main__":
    main(sys.argv[1:])
