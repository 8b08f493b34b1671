// Two small images of different formats for tests that need a real picture:
// a 1x1 PNG (image/png) and a 1x1 XPM (image/x-xpixmap, a text format).
#pragma once

#include <string>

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

}  // namespace velmora_test
