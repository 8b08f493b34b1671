// A downloaded pack archive (PKZip) extracted into the icon-pack cache.
//
//   std::string why;
//   const std::string folder = KTExtractPackArchive(archive, cache, "Retro", &why);
//   if (folder.empty()) KTLogWarning("%s", why.c_str());
//
// The archive is read by libarchive and written into a new folder made with
// mkdtemp inside the cache, by a thread of its own whose working folder is
// that new folder alone, with libarchive's secure extraction flags (no "..",
// no absolute paths, no writing through links). Only plain files and
// folders are taken, every one of them inside the top folder that carries
// the pack's name; a link, a device, a hard link, another top-level item,
// more entries or more bytes than the limits refuse the whole archive.
// Modes come from the user's umask, never from the archive. Only a complete
// extraction is renamed into place (over an older copy of the pack); a
// refused one leaves the cache as it was.
#pragma once

#include <cstdint>
#include <string>

struct KTPackArchiveLimits {
    std::uint64_t maxEntries = 2000;
    std::uint64_t maxBytes = 64ull << 20; // uncompressed, all files together
};

// The extracted pack folder (cacheFolder + "/" + name), or "" with the reason.
std::string KTExtractPackArchive(const std::string& archivePath, const std::string& cacheFolder,
                                 const std::string& name, std::string* error = nullptr,
                                 const KTPackArchiveLimits& limits = {});
