#include "base/volume_uuid_path.h"
#include "platform/foundation/errno_code.h"

#include "base/filesystem.h"
#include "platform/volumes/volume_sources.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::filesystem::v1 {
namespace {

constexpr std::uint8_t level_error = 1;
constexpr std::uint8_t level_warning = 2;
constexpr std::uint8_t level_trace = 7;

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args) noexcept {
    try {
        if (auto log = KT::trace::global_logger())
            log->write(KT::trace::subsystems::fs, 0, level, format, args...);
    } catch (...) {
        // A trace record is never worth a failed lookup.
    }
}

using ns::errno_code;

// Kernel names are bytes; a name that is not UTF-8 cannot be a path here.
std::optional<path> as_path(const std::string& text) {
    try {
        return path(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<kestrune::u8string> as_text(const std::string& text) {
    try {
        return kestrune::u8string(text);
    } catch (...) {
        return std::nullopt;
    }
}

// One snapshot of the mount table with the UUID source, for the lookups of
// one call. UUIDs are read once per mount.
class volume_view {
public:
    volume_view() : sources_(volumes::current_sources()) {
        table_ = volumes::mount_table::read(sources_.mountinfo, table_error_);
    }

    const volumes::mount_table& table() const { return table_; }
    const std::error_code& table_error() const { return table_error_; }

    std::optional<volumes::mount_location> locate(const std::string& p, std::error_code& ec) const {
        return table_.locate(p, ec);
    }

    // The UUID text of a mount's file system; empty when it has none or it
    // cannot be read.
    std::string uuid_of(const volumes::mount_record& m) {
        auto found = cache_.find(m.id);
        if (found != cache_.end())
            return found->second;
        std::error_code ignored;
        std::string uuid = sources_.uuids->filesystem_uuid(m, ignored);
        cache_.emplace(m.id, uuid);
        return uuid;
    }

private:
    volumes::volume_sources sources_;
    volumes::mount_table table_;
    std::error_code table_error_;
    std::map<int, std::string> cache_;
};

kestrune::u8string uuid_in(volume_view& view, const path& p, std::error_code& ec) {
    ec.clear();
    std::error_code lookup;
    const auto at = view.locate(p.native().bytes(), lookup);
    if (!at) {
        // Only a name the system cannot take is an error; anything else
        // means "this item has no volume UUID".
        if (lookup == errno_code(ENAMETOOLONG))
            ec = lookup;
        return {};
    }
    return as_text(view.uuid_of(at->mount)).value_or(kestrune::u8string());
}

kestrune::u8string make_uuid_in(volume_view& view, const path& p, std::error_code& ec) {
    auto [embedded, rest] = split_uuid_path(p);
    if (!embedded.empty()) {
        ec.clear();
        trace(level_trace, "'%s' is a vol uuid path, using embedded UUID", p);
        return embedded;
    }
    kestrune::u8string u = uuid_in(view, p, ec);
    if (!u.empty())
        return u;
    trace(level_warning, "failed to get vol uuid for '%s'", p);
    const path parent = p.parent_path();
    std::error_code missing;
    if (!parent.empty() && !exists(p, missing)) {
        trace(level_warning, "'%s' does not exist, trying parent", p);
        u = uuid_in(view, parent, ec);
        if (u.empty()) {
            ec = errno_code(ENOENT);
            trace(level_warning, "failed to get vol uuid for: '%s' (%d)", parent, ENOENT);
        }
    }
    return u;
}

// The path of `item` inside its file system, found through the mount that
// holds `at` (the item itself, or its parent when the item is missing).
std::optional<path> volume_relative(volume_view& view, const path& item, const path& at, std::error_code& ec) {
    const auto where = view.locate(at.native().bytes(), ec);
    if (!where)
        return std::nullopt;
    std::string resolved = where->path;
    if (at.native().bytes() != item.native().bytes()) {
        if (resolved.back() != '/')
            resolved += '/';
        resolved += item.filename().native().bytes();
    }
    const auto full = as_path(resolved);
    const auto mount_point = as_path(where->mount.mount_point);
    if (!full || !mount_point) {
        ec = errno_code(EILSEQ);
        return std::nullopt;
    }
    path rel = relative(*full, *mount_point);
    if (rel.empty()) {
        ec = errno_code(ENOENT);
        return std::nullopt;
    }
    if (where->mount.whole_volume())
        return rel;
    // Only a folder of the file system is mounted here: the stored part
    // starts at the file system's root, so that any mount of the volume can
    // find the item again.
    const auto root = as_path(where->mount.root);
    if (!root) {
        ec = errno_code(EILSEQ);
        return std::nullopt;
    }
    path from_root = relative(*root, path("/"));
    if (rel.native() != kestrune::u8string("."))
        from_root.append(rel.native());
    return from_root;
}

struct uuid_mount {
    std::string mount_point;
    std::string root;  // "/" for a mount of the whole volume
};

// The mounts of the volume with this UUID: the first mount of the whole
// volume alone when there is one, else every mount of a folder of it, in
// table order.
std::vector<uuid_mount> find_mounts(volume_view& view, const kestrune::u8string& uuid, std::error_code& ec) {
    ec.clear();
    if (view.table_error()) {
        ec = view.table_error();
        return {};
    }
    if (view.table().empty()) {
        ec = errno_code(EBUSY);
        return {};
    }
    trace(level_trace, "Searching for UUID mount: '%s'", uuid);
    std::vector<uuid_mount> folders;
    for (const auto& record : view.table().records()) {
        const auto m = as_path(record.mount_point);
        if (!m)
            continue;
        // The volume seen at the mount point now: a later mount at the same
        // place hides this record's, and a mount over a folder above hides
        // it altogether.
        std::error_code lookup;
        const auto seen = view.locate(record.mount_point, lookup);
        kestrune::u8string u;
        if (seen && seen->mount.mount_point == record.mount_point)
            u = as_text(view.uuid_of(seen->mount)).value_or(kestrune::u8string());
        if (!u.empty() && u.compare(uuid, 1) == 0) {
            trace(level_trace, "Mount '%s' ('%s') matched", *m, u);
            if (seen->mount.whole_volume()) {
                ec.clear();
                return {uuid_mount{record.mount_point, "/"}};
            }
            folders.push_back(uuid_mount{record.mount_point, seen->mount.root});
        } else {
            trace(level_trace, "Mount '%s' ('%s') did not match", *m, u);
        }
    }
    if (folders.empty())
        ec = errno_code(ENOENT);
    return folders;
}

// The elements of p after its leading "/" (if any), as texts.
std::vector<kestrune::u8string> elements(const path& p) {
    std::vector<kestrune::u8string> out;
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (out.empty() && *it == kestrune::u8string("/"))
            continue;
        out.push_back(*it);
    }
    return out;
}

}  // namespace

std::pair<kestrune::u8string, path> split_uuid_path(const path& p) {
    if (p.empty())
        return {kestrune::u8string(), p};
    const auto first = p.begin();
    const std::string& element = first->bytes();
    // Braces are single bytes, so the text between them is cut at
    // code-point boundaries.
    if (first->length() > 2 && element.front() == '{' && element.back() == '}') {
        kestrune::u8string uuid(element.substr(1, element.size() - 2));
        return {std::move(uuid), relative(p, path(*first))};
    }
    return {kestrune::u8string(), p};
}

namespace detail {

kestrune::u8string volume_uuid_for_path(const path& p, std::error_code& ec) {
    volume_view view;
    return uuid_in(view, p, ec);
}

}  // namespace detail

kestrune::u8string make_uuid_path(const path& p, std::error_code& ec) {
    volume_view view;
    return make_uuid_in(view, p, ec);
}

path uuid_relative_path(const kestrune::u8string& uuid, const path& p) {
    if (uuid.empty())
        return p;
    path r(kestrune::u8string("{") + uuid + kestrune::u8string("}"));
    if (p.root_directory().empty()) {
        r.append(p.native());
        return r;
    }
    volume_view view;
    std::error_code ec;
    auto rel = volume_relative(view, p, p, ec);
    if (!rel) {
        trace(level_warning, "uuid_relative_path: failed to get mount point for: %s (%d)", p, ec.value());
        const path parent = p.parent_path();
        if (parent.empty()) {
            ec = errno_code(EINVAL);
        } else {
            rel = volume_relative(view, p, parent, ec);
        }
    }
    if (rel) {
        r.append(rel->native());
    } else {
        r.append(relative(p, p.root_path()).native());
        trace(level_warning, "uuid_relative_path: failed to get mount point for: %s (%d)", p, ec.value());
    }
    return r;
}

path to_uuid_path(const path& p) {
    if (!split_uuid_path(p).first.empty()) {
        trace(level_trace, "'%s' is a vol uuid path, using input path", p);
        return p;
    }
    std::error_code ec;
    return uuid_relative_path(make_uuid_path(p, ec), p);
}

path find_uuid_mount(const kestrune::u8string& uuid, std::error_code& ec) {
    volume_view view;
    const auto mounts = find_mounts(view, uuid, ec);
    return mounts.empty() ? path() : path(mounts.front().mount_point);
}

path resolve_uuid_path(const kestrune::u8string& uuid, const path& rel) {
    if (uuid.empty())
        return rel;
    volume_view view;
    std::error_code ec;
    const auto mounts = find_mounts(view, uuid, ec);
    if (mounts.empty()) {
        trace(level_error, "Failed to resolve volume uuid: %s (%d)", uuid, ec.value());
        return {};
    }

    // A stored path names an item inside its volume: a ".." anywhere in it
    // could lead out of the volume (to its mount point's parents), so the
    // path is refused whole.
    for (const auto& element : rel) {
        if (element == kestrune::u8string("..")) {
            trace(level_error, "volume uuid relative path has a '..' element, refused: %s", rel);
            return {};
        }
    }
    path tail;
    if (!rel.empty()) {
        auto it = rel.begin();
        if (*it == kestrune::u8string("."))
            tail = detail::join_elements(++it, rel.end());
        else
            tail = rel;
    }

    const uuid_mount* chosen = nullptr;
    path remainder = tail;
    if (mounts.front().root == "/") {
        chosen = &mounts.front();
    } else {
        // Only folders of the volume are mounted: take the mount that shows
        // the longest leading part of the stored path.
        const auto wanted = elements(tail);
        std::size_t best = 0;
        for (const auto& m : mounts) {
            const auto root = as_path(m.root);
            if (!root)
                continue;
            const auto shown = elements(*root);
            if (shown.size() > wanted.size() || (chosen && shown.size() <= best))
                continue;
            bool leads = true;
            for (std::size_t i = 0; i < shown.size() && leads; ++i)
                leads = shown[i].compare(wanted[i]) == 0;
            if (!leads)
                continue;
            chosen = &m;
            best = shown.size();
        }
        if (!chosen) {
            trace(level_error, "Failed to resolve volume uuid: %s (%d)", uuid, ENOENT);
            return {};
        }
        remainder.clear();
        for (std::size_t i = best; i < wanted.size(); ++i)
            remainder.append(wanted[i]);
    }

    path r(chosen->mount_point);
    if (!rel.empty()) {
        r.append(remainder.native());
        detail::collapse_separators(r, slash_style);
    }
    return r;
}

}  // namespace kestrune::filesystem::v1
