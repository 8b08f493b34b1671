/*
 * Holds a JSON value in memory behind a mutex and moves it to and from the disk. Changes through
 * set() and clear() mark the store dirty, and writeStateFile does nothing for a store without that
 * mark. Errors while reading or writing the file are traced, not returned to the caller, whereas
 * text that is not JSON leaves readStateFile as an exception.
 */
#include "clone/backup/iteration/state_file.h"

#include "clone/backup/trace_record.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace KT::backup {

namespace {

// A single write may take only part of the text, so the loop goes on from what was accepted: if
// 4096 of 10000 bytes were taken, the next call offers the remaining 5904. On false, errno still
// holds the reason for the caller.
bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The result must be a folder that can be opened: "state" gives ".", "/state" gives "/" and
// "/a/b/state" gives "/a/b".
std::string folder_of(const std::string& p)
{
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Replaces the file at `path` with `text`: a temporary file beside it,
// fsync, rename, fsync of the folder. 0 or an errno value; the temporary
// file never outlives a failure.
int replace_file(const std::string& path, const std::string& text)
{
    // One name per state file: the writes of one file never overlap, and a
    // write that was killed leaves this one name, which the next reuses.
    const std::string temporary = path + ".partial";
    // O_TRUNC drops what a killed write left under this name, and O_NOFOLLOW makes the open fail
    // if the name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    // The data has to be on the disk before the rename; otherwise a crash could leave the final
    // name pointing at incomplete content.
    if (!write_all(fd, text) || ::fsync(fd) != 0)
        error = errno;
    // The descriptor is closed in every case, but a close error is kept only if nothing failed
    // before it, so the first cause is the one reported.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Makes the rename itself durable. The new file is already in place here, so a failure of this
    // step is not reported as a failed write.
    const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return 0;
}

}  // namespace

struct key_value_store::value_holder {
    nlohmann::json value;
};

key_value_store::key_value_store() : value_(std::make_unique<value_holder>()) {}
// Defined here because destroying the unique_ptr needs the complete value_holder, which the header
// only declares.
key_value_store::~key_value_store() = default;

std::string key_value_store::get(const std::string& key)
{
    std::lock_guard lock(mutex_);
    const auto& v = value_->value;
    if (!v.is_object())
        return {};
    const auto it = v.find(key);
    if (it == v.end())
        return {};
    return it->get<std::string>();
}

void key_value_store::set(const std::string& key, const std::string& text)
{
    std::lock_guard lock(mutex_);
    auto& v = value_->value;
    if (v.is_null())
        v = nlohmann::json::object();
    v[key] = text;  // type_error 305 for a value of another kind
    // Reached only if the assignment did not throw, so a rejected change does not cause a write.
    dirty_ = true;
}

void key_value_store::clear()
{
    std::lock_guard lock(mutex_);
    // Replaces a value of any kind, so a store holding an array, which set() refuses, accepts
    // members again afterwards.
    value_->value = nlohmann::json::object();
    dirty_ = true;
}

std::string key_value_store::text()
{
    std::lock_guard lock(mutex_);
    return value_->value.dump();
}

bool key_value_store::dirty()
{
    std::lock_guard lock(mutex_);
    return dirty_;
}

std::shared_ptr<key_value_store> key_value_store::parse(const std::string& text)
{
    auto store = std::make_shared<key_value_store>();
    // Empty text is not valid JSON and would raise parse_error, so it is left as the null value
    // that set() later turns into an object.
    if (!text.empty())
        store->value_->value = nlohmann::json::parse(text, nullptr, true, false);
    return store;
}

std::shared_ptr<key_value_store> readStateFile(const kestrune::filesystem::v1::path& path)
{
    if (path.empty())
        return nullptr;
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is reported as type 3 and refused instead
    // of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != EACCES && errno != EPERM)
            return std::make_shared<key_value_store>();
        trace_record(kvs_channel, 1, "path is not a file: '%s' (%d)", path.c_str(), 8);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        const int type = S_ISDIR(st.st_mode) ? 2 : S_ISLNK(st.st_mode) ? 3 : S_ISBLK(st.st_mode) ? 4
                       : S_ISCHR(st.st_mode) ? 5 : S_ISFIFO(st.st_mode) ? 6 : S_ISSOCK(st.st_mode) ? 7 : 8;
        trace_record(kvs_channel, 1, "path is not a file: '%s' (%d)", path.c_str(), type);
        return nullptr;
    }
    std::string text;
    // The path may have changed since lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // keeps the open from waiting on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        trace_record(kvs_channel, 1, "file open failed (%d): %s", errno, path.c_str());
    } else {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                trace_record(kvs_channel, 1, "read file ex: %s", std::strerror(errno));
                // A partly read text would most likely fail to parse, so it is dropped and the
                // caller gets an empty store.
                text.clear();
                break;
            }
            if (n == 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    return key_value_store::parse(text);
}

void writeStateFile(const std::shared_ptr<key_value_store>& store, const kestrune::filesystem::v1::path& path)
{
    if (!store || path.empty())
        return;
    std::string text;
    bool empty = false;
    {
        // The lock covers only the snapshot of the value, so get() and set() do not wait for the
        // disk. The mark is cleared under the same lock, so a set() during the file work marks the
        // store again for the next write.
        std::lock_guard lock(store->mutex_);
        if (!store->dirty_)
            return;
        const auto& v = store->value_->value;
        // null, {} and [] all count as empty and lead to removal of the file.
        empty = v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty());
        store->dirty_ = false;
        try {
            text = v.dump();
        } catch (const std::exception& e) {
            trace_record(kvs_channel, 1, "write file ex: %s", e.what());
            return;
        }
    }
    if (empty) {
        const int code = ::unlink(path.c_str()) == 0 ? 0 : errno;
        trace_record(kvs_channel, 7, "removed backing store: '%s' (%d)", path.c_str(), code);
        return;
    }
    if (const int error = replace_file(path.c_str(), text))
        trace_record(kvs_channel, 1, "file write failed (%d): %s", error, path.c_str());
}

void saveIterationState(const std::shared_ptr<key_value_store>& store, const std::string& state,
                        const kestrune::filesystem::v1::path& path)
{
    if (!store)
        return;
    if (state.empty()) {
        trace_record(iter_channel, 6, "Empty serialized iteration data ignored");
        return;
    }
    // If the file held JSON that is neither null nor an object, this throws before the write and
    // the file stays as it was.
    store->set("iterator", state);
    writeStateFile(store, path);
}

}  // namespace KT::backup
