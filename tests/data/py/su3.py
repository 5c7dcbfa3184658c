#!/usr/bin/env python3
"""Independent reader of SU3 reseed bundles.

read_header(bytes) gives the header fields; zip_entries(bytes) walks the ZIP
content by its local file headers, the way a reseeder reads the stream, and
returns the entries with their bytes.  Neither raises on bad input.

CLI: su3.py FILE OUTDIR writes the contained files to OUTDIR (base names
only) and prints the header, with the list of entries, as JSON.
"""
import json
import os
import sys
import zlib

SU3_MAGIC = b"I2Psu3\x00"
HEADER_LEN = 40
LOCAL_HEADER_SIG = 0x04034B50
CENTRAL_DIR_SIG = 0x02014B50
DATA_DESCRIPTOR_SIG = b"PK\x07\x08"


def be(buf, pos, n):
    return int.from_bytes(buf[pos:pos + n], "big")


def le(buf, pos, n):
    return int.from_bytes(buf[pos:pos + n], "little")


def read_header(data):
    """Header as a dict; "valid" is false with an "error" when the bundle
    cannot be a reseed ZIP."""
    h = {"valid": False, "error": None}
    if data[:7] != SU3_MAGIC:
        h["error"] = "Reseed: Unexpected SU3 magic number"
        return h
    if len(data) < HEADER_LEN:
        h["error"] = "SU3 file is shorter than its header"
        return h
    version_len, signer_len = data[13], data[15]
    h.update({
        "magic": data[:6].decode(),
        "signature_type": be(data, 8, 2),
        "signature_length": be(data, 10, 2),
        "version_length": version_len,
        "signer_length": signer_len,
        "content_length": be(data, 16, 8),
        "file_type": data[25],
        "content_type": data[27],
    })
    pos = HEADER_LEN
    # the version field is zero-padded to its length
    h["version"] = data[pos:pos + version_len].rstrip(b"\x00").decode("utf-8", "backslashreplace")
    pos += version_len
    h["signer"] = data[pos:pos + signer_len].decode("utf-8", "backslashreplace")
    pos += signer_len
    h["content_offset"] = pos
    end = pos + h["content_length"]
    h["signed_length"] = end
    h["signature"] = data[end:end + h["signature_length"]].hex()
    if h["file_type"] != 0:
        h["error"] = "Reseed: Can't handle file type %d" % h["file_type"]
    elif h["content_type"] != 3:
        h["error"] = "Reseed: Unexpected content type %d" % h["content_type"]
    elif end + h["signature_length"] > len(data):
        h["error"] = "SU3 file is shorter than its header says"
    else:
        h["valid"] = True
    return h


def zip_entries(content):
    """(entries, log): entries are dicts with name, method, sizes, crc_ok and
    data (None when the entry was skipped)."""
    entries, log, pos = [], [], 0
    while pos < len(content):
        if len(content) - pos < 30:
            log.append("warn: Reseed: Missing zip central directory header")
            break
        sig = le(content, pos, 4)
        if sig == CENTRAL_DIR_SIG:
            break
        if sig != LOCAL_HEADER_SIG:
            log.append("warn: Reseed: Missing zip central directory header")
            break
        flags, method = le(content, pos + 6, 2), le(content, pos + 8, 2)
        crc, csize, usize = le(content, pos + 14, 4), le(content, pos + 18, 4), le(content, pos + 22, 4)
        name_len, extra_len = le(content, pos + 26, 2), le(content, pos + 28, 2)
        if name_len > 254:
            log.append("error: Reseed: SU3 fileNameLength too large: %d" % name_len)
            break
        pos += 30
        name = content[pos:pos + name_len].decode("utf-8", "backslashreplace")
        pos += name_len + extra_len
        if flags & 8:
            d = content.find(DATA_DESCRIPTOR_SIG, pos)
            if d < 0:
                log.append("error: Reseed: SU3 archive data descriptor not found")
                break
            crc, csize, usize = le(content, d + 4, 4), le(content, d + 8, 4), le(content, d + 12, 4)
            csize += 4  # the read below also takes the descriptor's signature
        entry = {"name": name, "method": method, "flags": flags, "compressed_size": csize,
                 "size": usize, "crc32": crc, "data": None}
        entries.append(entry)
        if csize == 0:
            log.append("warn: Reseed: Unexpected size 0. Skipped")
            continue
        raw = content[pos:pos + csize]
        pos += csize
        if method == 0:
            entry["data"] = raw
        else:
            try:
                out = zlib.decompressobj(-15).decompress(raw, usize)
            except zlib.error as e:
                log.append("error: Reseed: SU3 decompression error %s" % e)
                out = None
            if out is not None:
                if zlib.crc32(out) == crc:
                    entry["data"] = out
                else:
                    log.append("error: Reseed: CRC32 verification failed")
        if flags & 8:
            pos += 12
    return entries, log


def safe_name(name):
    """The entry's base name, or None when it names no plain file."""
    base = os.path.basename(name.replace("\\", "/"))
    return base if base not in ("", ".", "..") else None


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: su3.py FILE OUTDIR")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    header = read_header(data)
    if header["valid"]:
        start = header["content_offset"]
        entries, log = zip_entries(data[start:start + header["content_length"]])
        os.makedirs(sys.argv[2], exist_ok=True)
        header["files"], header["log"] = [], log
        for e in entries:
            name = safe_name(e["name"])
            written = e["data"] is not None and name is not None
            if written:
                with open(os.path.join(sys.argv[2], name), "wb") as f:
                    f.write(e["data"])
            header["files"].append({"name": e["name"], "size": e["size"], "written": written})
    print(json.dumps(header, sort_keys=True))
    return 0 if header["valid"] else 1


if __name__ == "__main__":
    sys.exit(main())
