// What the kernel saw opened in one folder (inotify IN_OPEN): the folder
// itself, listed, and each of its entries by name, from the watch's start.
//
//   velmora_test::FolderOpens opens(folder);
//   readTheFolder();
//   EXPECT_EQ(opens.listings(), 1u);
//   EXPECT_EQ(opens.of("other.desktop"), 0u);
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>

namespace velmora_test {

class FolderOpens {
public:
    explicit FolderOpens(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The closes are watched too: the kernel merges an event with the
        // unread one before it when both are alike, and two opens of the
        // same name in a row would count once.
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderOpens()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    bool ok() const { return fd_ >= 0; }
    // How often the folder itself was opened (to be listed).
    std::size_t listings() { return of(""); }
    // How often the entry of that name was opened.
    std::size_t of(const std::string& name)
    {
        drain();
        const auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    // Every name opened, with its count ("" for the folder).
    const std::map<std::string, std::size_t>& all()
    {
        drain();
        return counts_;
    }

private:
    void drain()
    {
        if (fd_ < 0) return;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++counts_[event->len ? std::string(event->name) : std::string()];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_ = -1;
    std::map<std::string, std::size_t> counts_;
};

} // namespace velmora_test
