// A fresh scratch folder for one benchmark run: `name`-XXXXXX under the
// folder the user named, else $TMPDIR, else /tmp. Empty (with the reason
// printed) when it cannot be made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace bench {

inline std::string scratch_folder(const char* named, const std::string& name) {
    std::string base = named ? named : "";
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string folder = base + "/" + name + "-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return {};
    }
    return folder;
}

}  // namespace bench
