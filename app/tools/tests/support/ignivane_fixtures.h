// What the Ignivane page's and window's tests share: a copy of the
// application (a bundle folder with its Info.plist) of a given version, as
// one lies on an Ignivane drive or is the running one.
#pragma once

#include <string>

#include "testing/files.h"

namespace ignivane_test {

// Writes <bundle>/Contents/Info.plist naming "Velmora" at version (both
// the build and the marketing version), with the identifier and the
// executable (Contents/MacOS/Velmora, a script) that installing the
// application on a drive needs.
inline void writeApplicationBundle(const std::string& bundle, const std::string& version)
{
    velmora_test::writeFile(bundle + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleName</key><string>Velmora</string>"
                            "<key>CFBundleIdentifier</key><string>com.kestrunelabs.velmora</string>"
                            "<key>CFBundleExecutable</key><string>Velmora</string>"
                            "<key>CFBundleVersion</key><string>" +
                                version + "</string><key>CFBundleShortVersionString</key><string>" + version +
                                "</string></dict></plist>\n");
    velmora_test::writeFile(bundle + "/Contents/MacOS/Velmora", "#!/bin/sh\n# version " + version + "\n", 0755);
}

} // namespace ignivane_test
