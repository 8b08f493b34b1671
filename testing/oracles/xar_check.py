#!/usr/bin/env python3
"""An independent reader of xar archives, written from the published xar
file format; it imports nothing of the suite.

    xar_check.py ARCHIVE            check everything, list "path<TAB>size"
    xar_check.py ARCHIVE --cat PATH check, then print one file's contents
    xar_check.py ARCHIVE --json     check, then print the entries as JSON

The checks: the header ("xar!", its size, version 1, the table of
contents' lengths and checksum kind); the table of contents, zlib-
compressed XML, inflated to its announced length and parsed; its checksum
(kept in the heap at the offset the table names) against the compressed
table; for every file its data: the heap range inside the file, the
encoding (bzip2, gzip or none), the archived checksum over the stored
bytes, the extracted checksum over the decoded bytes, and the decoded
size. Exits 1 and names each fault when there is one.
"""

import bz2
import hashlib
import json
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

HEADER = struct.Struct(">4sHHQQI")
ALGORITHMS = {0: None, 1: "sha1", 2: "md5"}


class Fault(Exception):
    pass


def digest(style, data):
    style = (style or "").lower()
    if style in ("sha1", "md5", "sha256", "sha512"):
        return hashlib.new(style, data).hexdigest()
    if style in ("", "none"):
        return None
    raise Fault("unknown checksum style %r" % style)


def decode(encoding, stored):
    if encoding in (None, "application/octet-stream"):
        return stored
    if encoding == "application/x-bzip2":
        return bz2.decompress(stored)
    if encoding == "application/x-gzip":
        return zlib.decompress(stored)
    raise Fault("unknown encoding %r" % encoding)


def read(path):
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < HEADER.size:
        raise Fault("shorter than a header")
    magic, header_size, version, toc_compressed, toc_length, algorithm = HEADER.unpack_from(blob)
    if magic != b"xar!":
        raise Fault("magic %r is not xar!" % magic)
    if version != 1:
        raise Fault("version %d" % version)
    if header_size < HEADER.size or header_size > len(blob):
        raise Fault("header size %d" % header_size)
    if algorithm == 3:
        name = blob[HEADER.size:header_size].split(b"\0", 1)[0].decode()
    elif algorithm in ALGORITHMS:
        name = ALGORITHMS[algorithm]
    else:
        raise Fault("checksum kind %d" % algorithm)
    toc_end = header_size + toc_compressed
    if toc_end > len(blob):
        raise Fault("the table of contents runs past the end")
    compressed = blob[header_size:toc_end]
    toc_xml = zlib.decompress(compressed)
    if len(toc_xml) != toc_length:
        raise Fault("table of contents is %d bytes, header says %d" % (len(toc_xml), toc_length))
    heap = blob[toc_end:]
    root = ET.fromstring(toc_xml)
    toc = root.find("toc")
    if root.tag != "xar" or toc is None:
        raise Fault("no <xar><toc>")

    checksum = toc.find("checksum")
    if name is not None:
        if checksum is None:
            raise Fault("the header names a checksum, the table none")
        if (checksum.get("style") or "").lower() != name:
            raise Fault("checksum style %r, header %r" % (checksum.get("style"), name))
        offset = int(checksum.findtext("offset"))
        size = int(checksum.findtext("size"))
        if offset + size > len(heap):
            raise Fault("the table's checksum lies outside the heap")
        if heap[offset:offset + size] != hashlib.new(name, compressed).digest():
            raise Fault("the table's checksum does not match")

    entries = []

    def walk(element, prefix):
        for node in element.findall("file"):
            name = node.findtext("name")
            if name is None or "/" in name or name in ("", ".", ".."):
                raise Fault("bad name %r" % name)
            path = prefix + name
            kind = node.findtext("type")
            if kind == "file":
                data = node.find("data")
                content = b""
                if data is not None:
                    offset = int(data.findtext("offset"))
                    length = int(data.findtext("length"))
                    size = int(data.findtext("size"))
                    if offset + length > len(heap):
                        raise Fault("%s: data lies outside the heap" % path)
                    stored = heap[offset:offset + length]
                    encoding = data.find("encoding")
                    content = decode(encoding.get("style") if encoding is not None else None, stored)
                    for tag, over in (("archived-checksum", stored), ("extracted-checksum", content)):
                        element_sum = data.find(tag)
                        if element_sum is None:
                            continue
                        expected = digest(element_sum.get("style"), over)
                        if expected is not None and expected != (element_sum.text or "").strip().lower():
                            raise Fault("%s: %s does not match" % (path, tag))
                    if len(content) != size:
                        raise Fault("%s: %d bytes decoded, size says %d" % (path, len(content), size))
                entries.append({"path": path, "size": len(content), "content": content})
            elif kind == "directory":
                walk(node, path + "/")
            else:
                entries.append({"path": path, "size": 0, "type": kind, "content": b""})
    walk(toc, "")
    return entries


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        entries = read(argv[1])
    except (Fault, OSError, zlib.error, OSError, ET.ParseError, ValueError, TypeError) as e:
        print("xar_check: %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    if len(argv) >= 4 and argv[2] == "--cat":
        for entry in entries:
            if entry["path"] == argv[3]:
                sys.stdout.buffer.write(entry["content"])
                return 0
        print("xar_check: no entry %s" % argv[3], file=sys.stderr)
        return 1
    if len(argv) >= 3 and argv[2] == "--json":
        print(json.dumps([{"path": e["path"], "size": e["size"]} for e in entries]))
        return 0
    for entry in entries:
        print("%s\t%d" % (entry["path"], entry["size"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
