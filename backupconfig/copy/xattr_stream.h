// An item's extended attributes as a list and as standard streams, the
// attribute wrappers, and the folder helpers of the copy engine.
//
//     for (auto it = KT::FS::xattr_begin(item); it != KT::FS::xattr_iterator(); ++it) {
//         KT::FS::xattr_istream in(item, *it);
//         KT::FS::xattr_ostream out(copy, *it);
//         out << in.rdbuf();           // stored when `out` is synced or destroyed
//     }
//
// Every attribute (the resource fork, copyfile::resource_fork_attribute,
// included) is read and written whole: Linux attributes have no positions,
// and a whole value is never cut at a size limit of ours. Reads, writes and
// removals act on the item itself, never on what a final symbolic link
// points at.
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/byte_buffer.h"
#include "base/u8string.h"

#include <deque>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace KT {

// The whole value; empty on failure (with a trace record) or when empty.
byte_buffer get_xattr(const std::string& path, const std::string& name, bool follow);
// Stores the buffer's used bytes as the whole value; false on failure.
bool set_xattr(const std::string& path, const std::string& name, const byte_buffer& value, bool follow);
bool remove_xattr(const std::string& path, const std::string& name, bool follow);

// Whether the path's volume is mounted read-only (false when that cannot
// be told; `error` says why).
bool volume_is_readonly(const std::string& path, std::error_code& error);

}  // namespace KT

namespace KT::FS {

// The volume's device number and the identity of its change-event stream.
// Linux volumes keep no stream of change events with ids that could be
// asked for afterwards, so there is no such identity: a reachable item on
// a real device gives ENOTSUP and an empty uuid.
struct device_event_info_t {
    std::uint32_t device = 0;
    kestrune::u8string uuid;
};
device_event_info_t device_event_info(const std::string& path, std::error_code& error);
// The volume's event state as {"evid":<id>,"uuid":"<text>"}; empty with
// `error` set when the volume has none (always on Linux, see above).
std::string volume_event_state(const std::string& path, std::error_code& error);

struct xattr_entry {
    kestrune::u8string name;
    std::int64_t size = 0;  // when listed
};

// The item's attributes, listed once when made: single pass; a copy takes
// over the queue.
class xattr_iterator {
public:
    xattr_iterator() = default;  // the end
    explicit xattr_iterator(const Item& item);
    xattr_iterator(const xattr_iterator& other);
    xattr_iterator& operator=(const xattr_iterator& other);

    xattr_iterator& operator++();
    const xattr_entry& operator*() const { return current_; }
    const xattr_entry* operator->() const { return &current_; }
    // Equal names and sizes, a size of 0 matching any.
    friend bool operator==(const xattr_iterator& a, const xattr_iterator& b);

private:
    xattr_entry current_;
    mutable std::shared_ptr<std::deque<xattr_entry>> queue_;
};

// Made and advanced once: at the first attribute, or equal to the end.
xattr_iterator xattr_begin(const Item& item);

namespace detail {

class XAttrReadStream : public std::streambuf {
public:
    XAttrReadStream(const KT::FS::Item& item, const xattr_entry& entry) : path_(item.path().c_str()), name_(entry.name.c_str()) {}

protected:
    int_type underflow() override;

private:
    std::string path_, name_;
    byte_buffer storage_;
    bool delivered_ = false;
};

class XAttrWriteStream : public std::streambuf {
public:
    XAttrWriteStream(const KT::FS::Item& item, const xattr_entry& entry) : path_(item.path().c_str()), name_(entry.name.c_str()) {}
    ~XAttrWriteStream() override;

protected:
    int sync() override;
    std::streamsize xsputn(const char* bytes, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    std::string path_, name_;
    std::string pending_;  // the whole value so far
    bool dirty_ = true;    // not stored since the last change (or ever)
};

template <class Buffer>
struct xstreambase {
    template <class... Args>
    explicit xstreambase(Args&&... args) : buffer(std::forward<Args>(args)...) {}
    Buffer buffer;
};

}  // namespace detail

// A stream over one attribute; the buffer comes first so that it exists
// before the stream is built on it.
template <class Buffer, class Stream>
class xstream : private detail::xstreambase<Buffer>, public Stream {
public:
    xstream(const Item& item, const xattr_entry& entry)
        : detail::xstreambase<Buffer>(item, entry), Stream(&this->buffer) {}
};

using xattr_istream = xstream<detail::XAttrReadStream, std::istream>;
using xattr_ostream = xstream<detail::XAttrWriteStream, std::ostream>;

}  // namespace KT::FS

// Folder helpers: the system call once more after EINTR; 0, or -1 with
// errno.
int kt_mkdir(const std::string& path, unsigned mode);
int kt_rmdir(const std::string& path);
// Every missing folder of the path; EACCES when an element is not a folder,
// EINVAL for an empty path.
int kt_mkdir_parents(const std::string& path, unsigned mode);
// stat (following links) succeeds and names a folder.
bool kt_stat_is_directory(const std::string& path);
