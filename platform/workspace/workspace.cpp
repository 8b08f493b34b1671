/*
 * Loads a picture into memory after checking what it really is, and makes a stored copy of it the
 * custom icon of a file or folder through GIO. A caller passes the result of load_image to
 * set_icon, which has the copy written before it points the item's attribute at it, so the
 * attribute is not set to a file that failed to be written. Nothing is kept in memory between
 * calls; the store folder is the only lasting state here besides the attribute. Failures come back
 * through why, which stays untouched on success.
 */
#include "platform/workspace/workspace.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <memory>

#include "platform/crypto/digest.h"
#include "platform/workspace/gio_gate.h"

namespace workspace {

namespace {

struct gfree_deleter {
    void operator()(void* p) const { g_free(p); }
};
using gstring = std::unique_ptr<char, gfree_deleter>;

// For objects whose one reference belongs to the holder, as with a GFile just created.
struct unref_deleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using gfile = std::unique_ptr<GFile, unref_deleter>;

// The message of a GLib error, which is freed.
std::string take_message(GError* error)
{
    // The text is copied before the error that owns it is freed. Only the local pointer is
    // cleared, so the caller must not use its own afterwards.
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// "png" for "image/png", "icns" for "image/x-icns", "svg" for "image/svg+xml".
std::string extension_of(const std::string& mime_type)
{
    // Without a slash, find gives npos, and adding 1 wraps to 0, so the whole string is kept.
    std::string sub = mime_type.substr(mime_type.find('/') + 1);
    if (sub.rfind("x-", 0) == 0) sub.erase(0, 2);
    if (const auto plus = sub.find('+'); plus != std::string::npos) sub.erase(plus);
    // Only letters, digits and hyphens pass, so the type can bring no slash or dot into the file
    // name: "image/vnd.djvu" gives "vnddjvu".
    std::string clean;
    for (char c : sub)
        if (g_ascii_isalnum(c) || c == '-') clean += c;
    return clean.empty() ? "img" : clean;
}

// The copy of the icon's bytes in store, written once (atomically) per digest.
std::optional<std::string> stored_copy(const image& icon, const std::string& store, std::string& why)
{
    if (g_mkdir_with_parents(store.c_str(), 0700) != 0) {
        why = store + ": " + g_strerror(errno);
        return std::nullopt;
    }
    const auto digest = crypto::sha256(icon.bytes.data(), icon.bytes.size());
    const std::string path = store + "/" + crypto::to_hex(digest) + "." + extension_of(icon.content_type);
    GStatBuf st;
    // An existing copy is recognised by its name, which holds the digest, and by its length; a
    // file of another length is written anew. lstat keeps a link at that name from counting as the
    // copy.
    if (g_lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) == icon.bytes.size())
        return path;
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), icon.bytes.data(), static_cast<gssize>(icon.bytes.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
        why = take_message(error);
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::optional<image> load_image(const std::string& path, std::string& why)
{
    // Opened without following a link and without waiting (a pipe put at the
    // name would hold the open); then only a regular file of a bounded size,
    // read through the descriptor that was checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = path + (errno == ELOOP ? std::string(" is a symbolic link") : ": " + std::string(g_strerror(errno)));
        return std::nullopt;
    }
    // Closes the descriptor on every return below, refusals included.
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = path + ": " + g_strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a file";
        return std::nullopt;
    }
    // Returns nullopt so that both size checks can return its result directly; 16777216 >> 20
    // gives the 16 of the message.
    const auto too_large = [&] {
        why = path + " is larger than " + std::to_string(kImageReadLimit >> 20) + " MiB";
        return std::nullopt;
    };
    if (static_cast<std::uint64_t>(st.st_size) > kImageReadLimit) return too_large();
    image result;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + g_strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        result.bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after its size was read.
        if (result.bytes.size() > kImageReadLimit) return too_large();
    }
    // Judged by the bytes read and not by the size from fstat, since files such as those in /proc
    // report 0 and still have content.
    if (result.bytes.empty()) {
        why = path + " is empty";
        return std::nullopt;
    }
    // The type from the content alone (shared-mime-info's magic), never
    // from the name: a text file called "x.png" is no image.
    gboolean uncertain = FALSE;
    gstring type(g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(result.bytes.data()),
                                      result.bytes.size(), &uncertain));
    gstring mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    const std::string mime_type = mime ? mime.get() : "";
    // An uncertain guess is refused even when it names an image type. The search from position 0
    // backwards tests only the beginning of the string.
    if (uncertain || mime_type.rfind("image/", 0) != 0) {
        why = path + " holds no image (" + (mime_type.empty() ? std::string("unknown content") : mime_type) + ")";
        return std::nullopt;
    }
    result.content_type = mime_type;
    return result;
}

bool set_icon(const std::optional<image>& icon, const std::string& path, const std::string& store,
              std::string& why)
{
    // Declared first and so destroyed last: the pass is held until the GIO objects below have been
    // released.
    const gio_pass pass;
    if (!pass) {
        why = path + ": the program is ending";
        return false;
    }
    gfile item(g_file_new_for_path(path.c_str()));
    GError* error = nullptr;
    gboolean done = FALSE;
    if (icon) {
        const auto copy = stored_copy(*icon, store, why);
        if (!copy) return false;
        gfile stored(g_file_new_for_path(copy->c_str()));
        // The URI form escapes what a plain path may hold: a space in the store's path becomes
        // %20.
        gstring uri(g_file_get_uri(stored.get()));
        done = g_file_set_attribute_string(item.get(), kCustomIconAttribute, uri.get(), G_FILE_QUERY_INFO_NONE,
                                           nullptr, &error);
    } else {
        // The invalid type with a null value is GIO's way to remove an attribute; an empty string
        // would be stored as a value.
        done = g_file_set_attribute(item.get(), kCustomIconAttribute, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                                    G_FILE_QUERY_INFO_NONE, nullptr, &error);
    }
    if (!done) {
        why = path + ": " + take_message(error);
        return false;
    }
    return true;
}

}  // namespace workspace
