#!/usr/bin/env python3
"""Writes a pack archive for the tests: make_pack_zip.py OUT KIND NAME [VERSION].

KIND: good (NAME/en.lproj/Info.plist with VERSION and NAME/Icons/a.png), iconlist
(the same with the icon listed under "icons", as the pack manager reads it), and the
hostile ones: dotdot, absolute, symlink, device, othertop, many (10,000
entries), huge (one file of 2 GiB), corrupt (a good archive whose
last three quarters are overwritten)."""
import os
import stat
import sys
import zipfile

out, kind, name = sys.argv[1], sys.argv[2], sys.argv[3]
version = int(sys.argv[4]) if len(sys.argv) > 4 else 1

INFO = ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
        '<key>name</key><string>%s pack</string><key>version</key><integer>%d</integer>'
        '%s</dict></plist>\n' % (name, version, '<key>icons</key><array><dict><key>name</key><string>a</string>'
                                  '<key>path</key><string>Icons/a.png</string></dict></array>'
                                  if kind == 'iconlist' else ''))
PNG = bytes.fromhex('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
                    '1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082')


def special(z, path, mode, data=b''):
    info = zipfile.ZipInfo(path)
    info.create_system = 3  # Unix: the mode travels in the external attributes
    info.external_attr = mode << 16
    z.writestr(info, data)


with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr(name + '/', '')
    z.writestr(name + '/en.lproj/Info.plist', INFO)
    z.writestr(name + '/Icons/a.png', PNG)
    if kind == 'dotdot':
        z.writestr(name + '/../../escaped.txt', 'out')
    elif kind == 'absolute':
        info = zipfile.ZipInfo(name + '/x')
        # zipfile strips a leading "/" from the name given to ZipInfo
        info.filename = os.environ.get('ESCAPE_TO', '/tmp/iconmere-escaped.txt')
        z.writestr(info, 'out')
    elif kind == 'symlink':
        special(z, name + '/Icons/link', stat.S_IFLNK | 0o777, b'../../../..')
    elif kind == 'device':
        special(z, name + '/Icons/dev', stat.S_IFCHR | 0o666)
    elif kind == 'othertop':
        z.writestr('Other/Info.plist', INFO)
    elif kind == 'many':
        for i in range(10000):
            z.writestr('%s/Icons/%05d.png' % (name, i), PNG)
    elif kind == 'huge':
        with z.open(name + '/Icons/huge.png', 'w', force_zip64=True) as f:
            chunk = bytes(16 << 20)
            for _ in range(128):
                f.write(chunk)
    elif kind not in ('good', 'iconlist', 'corrupt'):
        sys.exit('unknown kind ' + kind)

if kind == 'corrupt':
    data = open(out, 'rb').read()
    # The first entries' headers stand; their data and the directory do not.
    cut = len(data) // 4
    open(out, 'wb').write(data[:cut] + b'\xff' * (len(data) - cut))
