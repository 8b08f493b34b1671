/*
 * Reads, writes and lists extended attributes, and holds helpers for folders and volume queries.
 * The iterator takes names and sizes in one go and hands them out one by one; the read stream
 * fetches a value whole on first use, and the write stream gathers bytes in memory until sync() or
 * its destructor stores them. Iterator and streams act on a link itself, not on its target.
 * Failures come back in three ways: an empty or false result from the attribute functions, an
 * error_code from the volume queries, and -1 with errno from the folder helpers.
 */
#include "backupconfig/copy/xattr_stream.h"

#include "platform/copyfile/copyfile.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace KT {

namespace {

// Drops the message when there is no global logger.
template <class... Args>
void trace_error(const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) log->write(0, 0, 1, format, args...);
}

}  // namespace

// Asks for the size first, then reads into a buffer of that size. An empty result stands for an
// empty value as well as for a failure; just the failure is logged.
byte_buffer get_xattr(const std::string& path, const std::string& name, bool follow)
{
    for (;;) {
        const ssize_t size = follow ? ::getxattr(path.c_str(), name.c_str(), nullptr, 0)
                                    : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            trace_error("getxattr '%s' on '%s' failed: %d", name, path, errno);
            return {};
        }
        // Must return before the second call, which would take a buffer size of 0 as another
        // question about the size.
        if (size == 0) return {};
        byte_buffer value(static_cast<std::size_t>(size));
        const ssize_t got = follow ? ::getxattr(path.c_str(), name.c_str(), value.data(), value.size())
                                   : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got == size) return value;
        if (got < 0 && errno == ERANGE) continue;  // grew meanwhile: ask again
        trace_error("getxattr '%s' on '%s' failed: %d", name, path, got < 0 ? errno : ERANGE);
        return {};
    }
}

// Flags of 0 create the attribute or replace its value.
bool set_xattr(const std::string& path, const std::string& name, const byte_buffer& value, bool follow)
{
    const int r = follow ? ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0)
                         : ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
    if (r == 0) return true;
    trace_error("setxattr '%s' on '%s' failed: %d", name, path, errno);
    return false;
}

// Logs nothing, unlike the get and set functions; a caller finds the reason in errno.
bool remove_xattr(const std::string& path, const std::string& name, bool follow)
{
    return (follow ? ::removexattr(path.c_str(), name.c_str()) : ::lremovexattr(path.c_str(), name.c_str())) == 0;
}

}  // namespace KT

namespace KT::FS {

// Fills the queue but stands on no entry yet; xattr_begin() makes the first step. A failed listing
// leaves the queue empty, which looks the same as an item without attributes.
xattr_iterator::xattr_iterator(const Item& item) : queue_(std::make_shared<std::deque<xattr_entry>>())
{
    const std::string path = item.path().c_str();
    std::vector<std::string> names;
    if (!copyfile::list_attributes(path, names)) return;
    for (const auto& name : names) {
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        // An attribute whose size cannot be read, for example because it was removed since the
        // listing, is left out.
        if (size >= 0) queue_->push_back({kestrune::u8string(name.c_str()), size});
    }
}

xattr_iterator::xattr_iterator(const xattr_iterator& other) : current_(other.current_), queue_(std::move(other.queue_)) {}

xattr_iterator& xattr_iterator::operator=(const xattr_iterator& other)
{
    current_ = other.current_;
    queue_ = std::move(other.queue_);
    return *this;
}

xattr_iterator& xattr_iterator::operator++()
{
    if (queue_ && !queue_->empty()) {
        current_ = std::move(queue_->front());
        queue_->pop_front();
    } else {
        // Past the last entry the current one becomes a default entry, which is the end state.
        // Further steps stay there, and a null queue is treated like an empty one.
        current_ = xattr_entry();
    }
    return *this;
}

bool operator==(const xattr_iterator& a, const xattr_iterator& b)
{
    if (a.current_.name.compare(b.current_.name) != 0) return false;
    // With equal names, a size of 0 on either side matches any size: 0 and 5 are equal, 3 and 5
    // are not. The queues are not compared.
    return a.current_.size == 0 || b.current_.size == 0 || a.current_.size == b.current_.size;
}

xattr_iterator xattr_begin(const Item& item)
{
    xattr_iterator it(item);
    ++it;
    return it;
}

namespace detail {

XAttrReadStream::int_type XAttrReadStream::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (delivered_) return traits_type::eof();
    // Set before the read, so that a failed or empty value gives end of file once and for all
    // instead of being fetched again.
    delivered_ = true;
    storage_ = KT::get_xattr(path_, name_, false);
    if (storage_.empty()) return traits_type::eof();
    char* first = reinterpret_cast<char*>(storage_.data());
    // The read pointers point into storage_, so it must not be changed while the stream is in use.
    setg(first, first, first + storage_.size());
    return traits_type::to_int_type(*first);
}

// The result of this last sync() is lost here. A caller who needs to know of a failure has to
// flush before destruction.
XAttrWriteStream::~XAttrWriteStream()
{
    if (dirty_) sync();
}

// pending_ is kept after a store, so each sync() writes all bytes so far: "ab", sync, "c", sync
// ends with "abc". On failure dirty_ is not cleared, and the destructor tries again.
int XAttrWriteStream::sync()
{
    // The whole value at once, on the item itself: a symbolic link put in
    // its place is never written through.
    byte_buffer value(pending_.size());
    if (!pending_.empty()) std::memcpy(value.data(), pending_.data(), pending_.size());
    if (!KT::set_xattr(path_, name_, value, false)) return -1;
    dirty_ = false;
    return 0;
}

std::streamsize XAttrWriteStream::xsputn(const char* bytes, std::streamsize n)
{
    if (n <= 0) return 0;
    pending_.append(bytes, static_cast<std::size_t>(n));
    dirty_ = true;
    return n;
}

XAttrWriteStream::int_type XAttrWriteStream::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    pending_.push_back(traits_type::to_char_type(c));
    dirty_ = true;
    return c;
}

}  // namespace detail

device_event_info_t device_event_info(const std::string& path, std::error_code& error)
{
    error.clear();
    device_event_info_t info;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error.assign(errno, std::generic_category());
        return info;
    }
    info.device = static_cast<std::uint32_t>(st.st_dev);
    // Both results count: the caller gets the device number together with ENOTSUP. Just a failed
    // lstat leaves the device at 0 with another error.
    if (info.device != 0) error.assign(ENOTSUP, std::generic_category());
    return info;
}

std::string volume_event_state(const std::string& path, std::error_code& error)
{
    const device_event_info_t info = device_event_info(path, error);
    // A device number other than 0 comes with ENOTSUP, so the text below is built for device 0
    // alone and other paths give an empty string.
    if (error) return {};
    return std::string("{\"evid\":0,\"uuid\":\"") + info.uuid.c_str() + "\"}";
}

}  // namespace KT::FS

// False can mean writable or unknown, so callers must look at error first.
bool KT::volume_is_readonly(const std::string& path, std::error_code& error)
{
    error.clear();
    std::shared_ptr<KT::Error> failure;
    const std::any value = FS::property(FS::property_id::volume_is_readonly).get(FS::path(path.c_str()), &failure);
    if (!value.has_value()) {
        // Uses the reported code if it is positive, otherwise EIO, so error is set whenever there
        // is no value.
        error.assign(failure && failure->code > 0 ? static_cast<int>(failure->code) : EIO, std::generic_category());
        return false;
    }
    return FS::volume_is_readonly::from_any(value);
}

int kt_mkdir(const std::string& path, unsigned mode)
{
    int r = ::mkdir(path.c_str(), mode);
    // Tries once more after an interruption; a second EINTR goes back to the caller.
    if (r != 0 && errno == EINTR) r = ::mkdir(path.c_str(), mode);
    return r;
}

int kt_rmdir(const std::string& path)
{
    int r = ::rmdir(path.c_str());
    if (r != 0 && errno == EINTR) r = ::rmdir(path.c_str());
    return r;
}

// Makes the path part by part from the left. If a later part fails, the folders made before it
// stay.
int kt_mkdir_parents(const std::string& path, unsigned mode)
{
    std::string sofar;
    bool any = false;
    std::size_t at = 0;
    if (!path.empty() && path[0] == '/') {
        sofar = "/";
        at = 1;
    }
    errno = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        // Skips empty parts from doubled or trailing slashes: "/a//b/" visits "/a" and then
        // "/a/b".
        if (end > at) {
            if (!sofar.empty() && sofar.back() != '/') sofar += '/';
            sofar += path.substr(at, end - at);
            any = true;
            struct stat st {};
            // stat follows links, so a link to a folder passes as a folder.
            if (::stat(sofar.c_str(), &st) != 0) {
                if (kt_mkdir(sofar, mode) != 0) return -1;
            } else if (!S_ISDIR(st.st_mode)) {
                // A file in the way gives EACCES, which the caller sees instead of the system's
                // own ENOTDIR.
                errno = EACCES;
                return -1;
            }
        }
        at = end + 1;
    }
    // True for the empty path; "/" has no parts either, but sofar is "/" and the call succeeds.
    if (!any && sofar.empty()) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Follows links, and gives false for any stat failure, not just for a missing path.
bool kt_stat_is_directory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
