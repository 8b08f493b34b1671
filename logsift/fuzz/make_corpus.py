#!/usr/bin/env python3
# Writes the fuzzer's seed logs (logsift/tests/corpus), each made by hand from
# the trace-log format for one area of the reader; corpus_test.cpp decodes
# them as regression cases.  Usage: make_corpus.py logsift/tests/corpus
import struct, os, sys
out = sys.argv[1]
T = 1_700_000_000_000_000
def prologue(text_flag=0): return struct.pack('<I4sIBBBB', 1234, b'KTTR', 2, text_flag, 8, 1, 0)
def pad(b):
    return b + b'\0' * ((-len(b)) % 8)
def fmt(s): return pad(s.encode() + b'\0')
def num(v): return struct.pack('<Q', v & 0xFFFFFFFFFFFFFFFF)
def txt(s): return pad(s.encode() + b'\0')
def dbl(d): return struct.pack('<d', d)
def u16(units): return pad(struct.pack('<Q', 0xFFFEFFFFFFFEFFFF) + units.encode('utf-16-le') + b'\0\0')
def rec(sub, ev, lvl, body, long=False, t=T):
    if long:
        return struct.pack('<QHHHBB', t, sub, ev, 0, lvl, 0xAA) + struct.pack('<II', len(body), 0) + body
    return struct.pack('<QHHHBB', t, sub, ev, len(body), lvl, 0x55) + body
def decl_sub(n, name): return rec(3, 1, 0, fmt('%u=%s') + num(n) + txt(name))
def decl_ev(s, e, name): return rec(3, 2, 0, fmt('%u=%s') + num(s | e << 16 | 2 << 32) + txt(name))
files = {}
files['basic.tlg'] = prologue() + rec(3, 0, 0, fmt('TZOFF=%d') + num(3600)) + decl_sub(1007, 'launch') + decl_ev(1007, 5, 'start') \
    + rec(1007, 5, 3, fmt('copied %s: %llu bytes') + txt('a.txt') + num(4096)) \
    + rec(1007, 6, 1, fmt('%d|%u|%x|%c|%5.2f|%hhd') + num(0xFFFFFFFB) + num(7) + num(255) + num(0x41) + dbl(3.14159) + num(0xFFFFFF80)) \
    + rec(0, 0, 6, fmt('plain 100%% text')) \
    + rec(1000, 1, 3, fmt('%s') + txt('x' * 40), long=True)
files['groups.tlg'] = prologue() + rec(2, 1, 0, fmt('g::%s') + txt('A')) + rec(2, 1, 0, fmt('g::%s') + txt('B')) \
    + rec(2, 2, 0, fmt('g::%s') + txt('B')) + rec(1000, 0, 3, fmt('inside %d') + num(1)) \
    + rec(2, 1, 0, fmt('g::%s') + txt('C')) + rec(1000, 0, 3, fmt('deeper')) + rec(2, 2, 0, fmt('g::%s') + txt('A')) \
    + rec(2, 2, 0, fmt('g::%s') + txt('C')) + rec(2, 2, 0, fmt('g::%s') + txt('Z')) + rec(1000, 0, 3, fmt('after'))
files['utf16.tlg'] = prologue() + rec(1000, 0, 3, fmt('%s=%d') + u16('e\u0301\U0001F600') + num(2)) + rec(1000, 0, 3, fmt('%@ and %.2s') + txt('obj') + u16('abc'))
files['recovery.tlg'] = prologue() + rec(1000, 0, 3, fmt('first')) + b'\xff' * 16 + rec(1000, 0, 3, fmt('second %d') + num(2))
files['widths.tlg'] = prologue() + rec(1000, 0, 3, fmt('%*d|%.*f|%-*s|') + num(0x7FFFFFFF) + num(3) + num(0x7FFFFFFF) + dbl(1.0) + num(0x80000000) + txt('t')) \
    + rec(1000, 0, 3, fmt('%99999d %.99999s') + num(1) + txt('abc'))
files['char-double.tlg'] = prologue() + rec(1000, 0, 3, fmt('%*c%f') + num(1) + dbl(1e300)) + rec(1000, 0, 3, fmt('%*c%f') + num(1) + dbl(321.5))
os.makedirs(out, exist_ok=True)
for name, data in files.items():
    open(os.path.join(out, name), 'wb').write(data)
    print(name, len(data))
