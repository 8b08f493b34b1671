// The main application's bundle as a test installs it: Velmora.app with an
// Info.plist of the given short version (and CFBundleVersion) and any
// further entries.
#pragma once

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace velmora_test {

inline std::string makeMainBundle(velmora_test::ScratchDir& dir, const std::string& version = "1.0",
                                  const std::string& extraEntries = "")
{
    const std::string contents = dir.file("Velmora.app/Contents");
    std::filesystem::create_directories(contents);
    velmora_test::writeFile(contents + "/Info.plist",
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                            "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora2</string>"
                            "<key>CFBundleName</key><string>Velmora</string>"
                            "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
                            "<key>CFBundleVersion</key><string>" + version + "</string>" +
                                extraEntries + "</dict></plist>\n");
    return dir.file("Velmora.app");
}

} // namespace velmora_test
