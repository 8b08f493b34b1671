// The user's icon-pack cache folder and the names inside it.
//
//   std::string error;
//   const std::string cache = KTIconPackCacheFolder(&error);   // made 0700 on first use
//   const std::string list = cache + "/" + KTIconPackListCacheFileName(url);
//
// The folder is $XDG_CACHE_HOME/Velmora/iconmerepack, the user's own: it is
// made with mode 0700, a folder there that is not the user's, or a link in
// its place, is refused, and one with a wider mode is narrowed to 0700. No
// machine-wide folder is ever used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The cache folder, made when missing; "" and a reason when it cannot be had.
std::string KTIconPackCacheFolder(std::string* error = nullptr);

// Tests put the cache elsewhere: honoured only while the real and effective
// user ids are equal; "" restores the user's folder.
bool KTSetIconPackCacheFolderForTesting(std::string folder);

// FNV-1a, 64 bits (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t KTFNV1a64(std::string_view bytes);

// The cached copy's file name of a list address: the FNV-1a hash of the
// address's host followed by its path, in upper-case hexadecimal without
// leading zeros, with ".plist". Scheme, port and query do not count.
// "" when the address does not parse.
std::string KTIconPackListCacheFileName(const std::string& url);

// The host and the path of an address (CURLU's reading); false when the
// address does not parse or has no host.
bool KTURLHostAndPath(const std::string& url, std::string* scheme, std::string* host, std::string* path);

// A pack's name in a list: one plain path component (not empty, no "/", no
// NUL, not starting with "."), so it names a folder of the cache and nothing
// else.
bool KTIconPackNameIsPlain(std::string_view name);
