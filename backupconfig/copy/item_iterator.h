// KT::FS::ItemIterator: the items of a folder, and unless told otherwise of
// every folder below it, as KT::FS::Item handles; errors go to a handler
// that decides whether the walk goes on.
//
//     KT::FS::ItemIterator it(folder, KT::FS::iterate_postorder,
//                             [](const KT::FS::path& p, const std::shared_ptr<KT::Error>& e) { return false; });
//     for (it.increment(); it != KT::FS::ItemIterator::end(); it.increment())
//         use(it.item(), it.postorder());
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/directory_iterator.h"

#include <functional>
#include <memory>

namespace KT::FS {

inline constexpr int iterate_no_descent = 0x1;
inline constexpr int iterate_skip_hidden = 0x2;
inline constexpr int iterate_cross_volumes = 0x4;
inline constexpr int iterate_postorder = 0x8;        // each folder again after its contents
inline constexpr int iterate_skip_packages = 0x10000;
inline constexpr int iterate_pass_non_utf8 = 0x40000; // no error for a name that is not UTF-8

// True to go on, false to stop (the iterator is then at its end).
using iterator_error_handler = std::function<bool(const path&, const std::shared_ptr<KT::Error>&)>;

class ItemIterator {
public:
    ItemIterator() = default;  // the end iterator
    // Opens the folder; the first increment gives the first item. A folder
    // that cannot be opened is reported once and gives the end iterator.
    ItemIterator(const Item& folder, int options, iterator_error_handler handler);

    ItemIterator& increment();
    const Item& item() const { return item_; }
    const Item& operator*() const { return item_; }
    // Whether the current folder is seen the second time, after its contents.
    bool postorder() const;
    int depth() const;
    void disable_recursion_pending();
    bool openFailed() const { return (status_ & 1) != 0; }

    static const ItemIterator& end();
    friend bool operator==(const ItemIterator& a, const ItemIterator& b);

private:
    // Reports to the handler; false when it says stop (the state is dropped).
    bool report(int code, const std::string& message, const path& where);

    std::shared_ptr<kestrune::filesystem::v1::directory_iterator> state_;
    iterator_error_handler handler_;
    Item item_;
    int options_ = 0;
    unsigned status_ = 0;  // bit 0: could not open; bit 1: positioned
};

}  // namespace KT::FS
