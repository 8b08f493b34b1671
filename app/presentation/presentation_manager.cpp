/*
 * Keeps an ordered list of pages and an index into it, and tells others when either changes.
 * Navigation works out a target index and hands it to moveTo(), which stores it, calls the change
 * handler and then announces "current" to the observers. Adding a page leaves the index alone, so
 * nothing is current until a navigation call picks a page. Lookups scan the list in order and
 * return the first match.
 */
#include "app/presentation/presentation_manager.h"

#include <algorithm>

#include "app/presentation/presentation_controller.h"
#include "app/presentation/tool_page_support.h"
#include "media/media.h"
#include "platform/foundation/notification_center.h"

VLPresentationManager::VLPresentationManager() { presentations_.reserve(2); }

void VLPresentationManager::addPresentation(const Page& page)
{
    if (!page) return;
    presentations_.push_back(page);
    announce("count");
    ns::NotificationCenter::defaultCenter().post(VLPresentationManagerDidAddPresentationNotification, page);
}

void VLPresentationManager::removePresentation(const Page& page)
{
    const auto it = std::find(presentations_.begin(), presentations_.end(), page);
    if (!page || it == presentations_.end()) return;
    const long position = it - presentations_.begin();
    // Taken before the erase, because the index may point at another page afterwards.
    const Page current = this->current();
    ns::NotificationCenter::defaultCenter().post(VLPresentationManagerWillRemovePresentationNotification, page);
    presentations_.erase(presentations_.begin() + position);
    if (position == index_) {
        if (presentations_.empty()) index_ = -1; // nothing left to show
        else advanceFrom(position);
    } else {
        // The same page stays current and only its index is found again, so neither the handler
        // nor "current" fires. With pages A, B, C and B current, removing A moves the index from 1
        // to 0.
        const auto at = std::find(presentations_.begin(), presentations_.end(), current);
        index_ = at == presentations_.end() ? -1 : at - presentations_.begin();
    }
    announce("count");
}

VLPresentationManager::Page VLPresentationManager::current() const
{
    if (index_ < 0 || index_ >= static_cast<long>(presentations_.size())) return nullptr;
    return presentations_[static_cast<std::size_t>(index_)];
}

void VLPresentationManager::setCurrent(const Page& page)
{
    const auto it = std::find(presentations_.begin(), presentations_.end(), page);
    if (!page || it == presentations_.end()) return;
    const long to = it - presentations_.begin();
    // Choosing the page that is already current does nothing, so the handler doesn't run for it.
    if (to != index_) moveTo(index_, to);
}

void VLPresentationManager::advanceFrom(long index)
{
    const long n = static_cast<long>(presentations_.size());
    if (n == 0) return;
    const bool hasCurrent = index >= 0 && index < n;
    if (n >= 2) {
        // The whole || test is the condition of the ?:. With three pages, 0 goes to 1, while 2 and
        // -1 both go to 0.
        moveTo(index, index + 1 >= n || index < 0 ? 0 : index + 1);
    } else if (!hasCurrent) {
        moveTo(0, 0);
    }
}

void VLPresentationManager::next() { advanceFrom(index_); }

void VLPresentationManager::previous()
{
    const long n = static_cast<long>(presentations_.size());
    if (n < 2) return;
    // Wraps backwards: with three pages, 0 or -1 goes to 2.
    moveTo(index_, index_ <= 0 ? n - 1 : index_ - 1);
}

void VLPresentationManager::first()
{
    if (presentations_.empty() || index_ == 0) return;
    moveTo(index_ < 0 ? 0 : index_, 0);
}

long VLPresentationManager::nextIndex() const
{
    // An empty list gives 0 here, while previousIndex() gives -1 for it.
    return index_ + 1 >= static_cast<long>(presentations_.size()) ? 0 : index_ + 1;
}

long VLPresentationManager::previousIndex() const
{
    return index_ <= 0 ? static_cast<long>(presentations_.size()) - 1 : index_ - 1;
}

VLPresentationManager::Page VLPresentationManager::presentationWithRepresentedObject(const QVariant& object) const
{
    for (const Page& page : presentations_) {
        const QVariant& represented = page->representedObject();
        // Without the validity test, an invalid object could match a page that has nothing set.
        if (represented.isValid() && represented == object) return page;
    }
    return nullptr;
}

VLPresentationManager::Page VLPresentationManager::presentationWithMedia(const std::shared_ptr<KTMedia>& media) const
{
    if (!media) return nullptr;
    auto pageShowing = [this](const std::shared_ptr<KTMedia>& shown) -> Page {
        if (!shown) return nullptr;
        for (const Page& page : presentations_) {
            const auto represented = VLMediaOfObject(page->representedObject());
            if (represented && represented->isEqual(*shown)) return page;
        }
        return nullptr;
    };
    if (Page page = pageShowing(media->parent())) return page;
    if (Page page = pageShowing(media->progenitor())) return page;
    for (const auto& volume : media->logicalVolumes())
        if (Page page = pageShowing(volume)) return page;
    return nullptr;
}

void VLPresentationManager::moveTo(long from, long to)
{
    // Stored before the handler runs, so a handler that asks for current() or currentIndex() gets
    // the new page.
    index_ = to;
    if (changeHandler_) {
        const long n = static_cast<long>(presentations_.size());
        // A from outside the list, or equal to to, is reported as no previous page; moveTo(0, 0)
        // uses this to show the first page.
        const Page previous = from >= 0 && from < n && from != to ? presentations_[static_cast<std::size_t>(from)]
                                                                  : nullptr;
        const ChangeHandler handler = changeHandler_; // may replace itself
        handler(previous, current());
    }
    announce("current");
}

int VLPresentationManager::addObserver(Observer observer)
{
    // Tokens count up from 1 and aren't handed out again after a removal.
    const int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void VLPresentationManager::removeObserver(int token) { observers_.erase(token); }

void VLPresentationManager::announce(const std::string& key)
{
    // Iterates over a copy, so an observer may add or remove observers during the call. One
    // removed during a round is still called in that round if its turn hasn't come.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers)
        if (observer) observer(key);
}
