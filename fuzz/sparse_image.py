#!/usr/bin/env python3
"""Writes a disk image in the fuzz targets' compact form
(testing/fuzz/sparse_image.h): its size in 512-byte sectors, a choice byte,
then one record per run of sectors that are not all zero.

Usage: sparse_image.py IMAGE OUTPUT [--choice N] [--sectors N]
"""
import argparse
import struct

SECTOR = 512
MAX_RECORD = 32768  # bytes per record (the length field is 16 bits)


def compact(image, choice, sectors=None):
    if sectors is None:
        sectors = (len(image) + SECTOR - 1) // SECTOR
    out = bytearray(struct.pack('>IB', sectors, choice))
    at = 0
    while at < len(image):
        block = image[at:at + SECTOR]
        if not block.strip(b'\0'):
            at += SECTOR
            continue
        start = at
        while at < len(image) and at - start < MAX_RECORD and image[at:at + SECTOR].strip(b'\0'):
            at += SECTOR
        run = image[start:at].rstrip(b'\0')
        out += struct.pack('>IH', start, len(run)) + run
    return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('image')
    parser.add_argument('output')
    parser.add_argument('--choice', type=int, default=0)
    parser.add_argument('--sectors', type=int)
    args = parser.parse_args()
    with open(args.image, 'rb') as f:
        image = f.read()
    with open(args.output, 'wb') as f:
        f.write(compact(image, args.choice, args.sectors))


if __name__ == '__main__':
    main()
