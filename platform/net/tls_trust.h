// The transfers' shared trust settings: the extra certificate authority
// that tests set with ns::setURLSessionAdditionalCAFile, added to a libcurl
// handle's OpenSSL store. Every libcurl transfer of this module (HTTP and
// mail submission) goes through it, so that one seam governs them all.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace ns::detail {

extern std::mutex additional_ca_mutex;
extern std::string additional_ca_path;

// The extra authority's PEM file; empty: none.
std::string additional_ca_file();
// Sets the handle up to trust the extra authority besides the system's
// store, when one is set and the real and effective user ids are equal.
void trust_additional_ca(CURL* easy);

// Readies libcurl and OpenSSL for transfers, once per process and never
// undone: OpenSSL is told not to clean up at the process's exit, when
// another thread may still be inside a handshake (a transfer still running
// as the program quits); its memory goes with the process. Called before
// any other use of OpenSSL in the process (the tests' certificates too).
void init_transfer_library();

} // namespace ns::detail
