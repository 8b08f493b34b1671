#include "logsift/lib/discovery.h"

#include "base/directory_iterator.h"
#include "base/path.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <stdexcept>

#include <sys/stat.h>

namespace KT::trace {

namespace fs = kestrune::filesystem::v1;

namespace {

std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view stem_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view last_element(std::string_view p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct candidate {
    std::string path;
    std::int64_t modified;
};

// The chosen log of one folder (and its sidecar), then its sub-folders.
void discover_folder(const fs::path& folder, bool no_recurse, bool no_rejects, std::int64_t mtime_offset,
                     std::vector<std::string>& out) {
    std::vector<candidate> candidates;
    std::vector<fs::path> folders;
    std::error_code ec;
    // Hidden items and "._" companions stay out of the listing; a folder
    // that cannot be listed gives nothing.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_hidden, ec), end; !ec && it != end;
         it.increment(ec)) {
        fs::directory_entry entry = *it;
        if (entry.path().empty())
            continue;  // a name that is not UTF-8
        if (entry.type() == fs::file_type::none) {
            std::error_code refresh_error;
            entry.refresh(refresh_error);
        }
        if (entry.type() == fs::file_type::directory) {
            folders.push_back(entry.path());
            continue;
        }
        const std::string& p = entry.path().native().bytes();
        const std::string_view name = last_element(p);
        const std::string_view extension = extension_of(name);
        if (extension != ".tlg" && extension != ".zip")
            continue;
        if (is_rejects_log_name(name))
            continue;
        std::error_code refresh_error;
        entry.refresh(refresh_error);
        candidates.push_back({p, entry.last_write_time()});
    }

    if (!candidates.empty()) {
        // Equal times in name order, so that a run is repeatable.
        std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
            return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
        });
        const std::int64_t count = static_cast<std::int64_t>(candidates.size());
        std::int64_t position = count - 1 + mtime_offset;
        if (position < 0)
            position = 0;
        const std::string& chosen = candidates[static_cast<std::size_t>(position)].path;
        out.push_back(chosen);
        if (!no_rejects) {
            const std::string_view name = last_element(chosen);
            const std::string sidecar =
                chosen.substr(0, chosen.size() - name.size()) + "rejects-" + std::string(name);
            if (exists(sidecar))
                out.push_back(sidecar);
            else if (exists(sidecar + ".zip"))
                out.push_back(sidecar + ".zip");
        }
    }

    if (no_recurse)
        return;
    for (const fs::path& sub : folders)
        discover_folder(sub, no_recurse, no_rejects, mtime_offset, out);
}

}  // namespace

bool is_rejects_log_name(std::string_view name) noexcept {
    if (name.substr(0, 8) != "rejects-")
        return false;
    return extension_of(name) == ".tlg" || extension_of(stem_of(name)) == ".tlg";
}

std::vector<std::string> discover_inputs(const std::vector<std::string>& arguments, bool no_recurse,
                                         bool no_rejects, std::int64_t mtime_offset, std::ostream& err) {
    std::vector<std::string> out;
    for (const std::string& argument : arguments) {
        if (!is_folder(argument)) {
            // Read later; a file that is not there fails then.
            out.push_back(argument);
            continue;
        }
        try {
            discover_folder(fs::path(argument), no_recurse, no_rejects, mtime_offset, out);
        } catch (const std::exception& e) {
            err << "Input exception: " << e.what() << " Ignoring " << argument << std::endl;
        }
    }
    return out;
}

std::int64_t parse_mtime_offset(const std::string& text) {
    const long long value = std::stoll(text);  // invalid_argument "stoll", out_of_range "stoll"
    if (value > 0)
        throw std::invalid_argument("mtime offset must be <= 0");
    return value;
}

}  // namespace KT::trace
