// A small program that the build assembles into a bundle (velmora_bundle in
// appframework/tests/CMakeLists.txt). Run from inside its bundle, it prints
// what KTBundleInfo finds for its main bundle, one "key=value" a line, so
// that the tests can check the bundle from a separate process.
#include <cstdio>

#include "appframework/build_info.h"
#include "appframework/bundle_info.h"

int main()
{
    const auto info = KTBundleInfo::mainBundle();
    if (!info) {
        std::puts("mainBundle=none");
        return 1;
    }
    std::printf("bundlePath=%s\n", info->bundlePath().c_str());
    std::printf("resourcePath=%s\n", info->resourcePath().c_str());
    std::printf("bundleIdentifier=%s\n", info->bundleIdentifier().value_or("").c_str());
    std::printf("executablePath=%s\n", info->executablePath().value_or("").c_str());
    std::printf("revision=%s\n", KTAppSourceRevision());
    std::printf("same=%d\n", KTBundleInfo::mainBundle() == info ? 1 : 0);
    return 0;
}
