// Constants fixed when the program is built: product name, version, build
// number and the source revision (the short commit identifier of the
// checkout it was built from, "unknown" outside a git checkout). The build
// (cmake/VelmoraBuildInfo.cmake) generates their definitions; the texts have
// static storage and are never freed.
//
//   std::printf("%s v%s build %s [%s]\n", KTAppProductName(), KTAppVersion(),
//               KTAppBuildNumber(), KTAppSourceRevision());
#pragma once

const char* KTAppProductName();    // "Velmora"
const char* KTAppVersion();        // "1.0.0"
const char* KTAppBuildNumber();    // "1000.00.01"
const char* KTAppSourceRevision(); // e.g. "1a2b3c4d"
// Build settings VELMORA_SUPPORT_UPLOAD_URL and
// VELMORA_SUPPORT_NOREPLY_ADDRESS: where support logs go (an https address)
// and the sender named by crash reports sent without a window. "" (the
// default) when the build sets none: then nothing is sent.
const char* KTAppSupportUploadURL();
const char* KTAppSupportNoReplyAddress();
