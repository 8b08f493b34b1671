// Small images for tests that need a real picture: a 1x1 PNG (image/png),
// a 1x1 XPM (image/x-xpixmap, a text format), and an icns file of square PNG
// pictures of given sizes, written by Python's zlib and struct (not by the
// suite's own code or Qt).
//
//   velmora_test::writeIcns(dir.file("disk.icns"), {16, 128});  // false: no python3
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora_test {

inline std::string tinyPng()
{
    static const char bytes[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
        "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03\x01\x01"
        "\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    return std::string(bytes, sizeof bytes - 1);
}

inline std::string tinyXpm()
{
    return "/* XPM */\nstatic char *dot[] = {\n\"1 1 1 1\",\n\"a c #FF0000\",\n\"a\"};\n";
}

// Writes an icns file at path holding one PNG picture per size (entry types
// icp4 16, icp5 32, icp6 64, ic07 128, ic08 256, ic09 512, ic10 1024), each a
// plain colour that differs by size. True when python3 wrote it.
inline bool writeIcns(const std::string& path, const std::vector<int>& sizes)
{
    std::string list;
    for (int size : sizes) list += (list.empty() ? "" : ",") + std::to_string(size);
    const std::string script =
        "import struct,sys,zlib\n"
        "def png(n):\n"
        "    c=lambda t,d:struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
        "    row=b'\\x00'+bytes([n%256,(n*7)%256,200])*n\n"
        "    return b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',n,n,8,2,0,0,0))"
        "+c(b'IDAT',zlib.compress(row*n))+c(b'IEND',b'')\n"
        "kinds={16:b'icp4',32:b'icp5',64:b'icp6',128:b'ic07',256:b'ic08',512:b'ic09',1024:b'ic10'}\n"
        "body=b''.join(kinds[n]+struct.pack('>I',8+len(png(n)))+png(n) for n in [" + list + "])\n"
        "open(sys.argv[1],'wb').write(b'icns'+struct.pack('>I',8+len(body))+body)\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace velmora_test
