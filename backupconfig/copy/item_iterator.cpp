/*
 * Walks a folder tree through a directory_iterator and hands out each entry as an Item. The
 * constructor only opens the walk, so increment() must run before the first item is read or
 * compared with end(). Failures go through report(), whose answer decides whether the loop in
 * increment() tries the next entry. Copies share the walk but hold their own item, so advancing
 * one moves the walk under the others.
 */
#include "backupconfig/copy/item_iterator.h"

#include <exception>

namespace KT::FS {

namespace fsx = kestrune::filesystem::v1;

namespace {

fsx::directory_options translate(int options)
{
    fsx::directory_options out = fsx::directory_options::none;
    if (options & iterate_no_descent) out |= fsx::directory_options::no_recurse;
    if (options & iterate_skip_hidden) out |= fsx::directory_options::skip_hidden;
    if (options & iterate_cross_volumes) out |= fsx::directory_options::cross_mount_points;
    if (options & iterate_postorder) out |= fsx::directory_options::include_postorder;
    if (options & iterate_skip_packages) out |= fsx::directory_options::skip_package_contents;
    if (options & iterate_pass_non_utf8) out |= fsx::directory_options::pass_non_utf8_names;
    return out;
}

}  // namespace

ItemIterator::ItemIterator(const Item& folder, int options, iterator_error_handler handler)
    : handler_(std::move(handler)), options_(options)
{
    std::error_code ec;
    auto it = fsx::directory_iterator::open(folder.path(), translate(options), ec);
    if (ec) {
        // The handler's answer changes nothing here: state_ stays null, so the iterator is already
        // at its end.
        status_ |= 1;
        report(ec.value(), ec.message(), folder.path());
        return;
    }
    state_ = std::make_shared<fsx::directory_iterator>(std::move(it));
}

bool ItemIterator::report(int code, const std::string& message, const path& where)
{
    // Without a handler, errors are skipped and the walk goes on.
    if (!handler_) return true;
    auto error = std::make_shared<KT::Error>(KT::system_error_domain, code, kestrune::u8string(message.c_str()));
    if (!where.empty()) error->user_info.emplace(KT::suberror_key, *make_property_error(where));
    if (handler_(where, error)) return true;
    state_.reset();
    return false;
}

ItemIterator& ItemIterator::increment()
{
    for (;;) {
        // Also reached after the end or a stop, so further calls just stay at the end.
        if (!state_) break;
        std::error_code ec;
        state_->increment(ec);
        const bool at_end = *state_ == fsx::directory_iterator();
        if (!ec) {
            if (at_end) {
                state_.reset();
                break;
            }
            try {
                item_ = Item::make((*state_)->path());
                status_ |= 2;
                return *this;
            } catch (const std::exception& e) {
                if (!report(22, e.what(), (*state_)->path())) break;
                continue;
            }
        }
        // A walk ended by the error has no entry to dereference, so the path stays empty and
        // report() attaches no suberror.
        const path where = at_end ? path() : (*state_)->path();
        if (at_end) state_.reset();
        if (!report(ec.value(), ec.message(), where)) break;
    }
    item_ = Item();
    status_ &= ~2u;
    return *this;
}

bool ItemIterator::postorder() const { return state_ && state_->postorder_visit(); }

// Counts from 1 on an item: walker depth 2 gives 3, and the end gives 0.
int ItemIterator::depth() const { return (state_ ? state_->depth() : 0) + ((status_ & 2) ? 1 : 0); }

void ItemIterator::disable_recursion_pending()
{
    if (state_ && !(options_ & iterate_no_descent) && state_->recursion_pending()) state_->disable_recursion_pending();
}

const ItemIterator& ItemIterator::end()
{
    static const ItemIterator the_end;
    return the_end;
}

bool operator==(const ItemIterator& a, const ItemIterator& b)
{
    // Having no item is what marks the end, even while state_ is still open.
    if (!a.item_) return !b.item_;
    if (!b.item_) return false;
    return a.state_ == b.state_;
}

}  // namespace KT::FS
