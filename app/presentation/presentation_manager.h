// VLPresentationManager: the ordered list of the main window's pages with
// one current page. The main window shows the current page and swaps it
// when the change handler reports a change.
//
//   auto pages = std::make_shared<VLPresentationManager>();
//   pages->setChangeHandler([&](auto previous, auto current) { window.show(current); });
//   pages->addPresentation(overview);
//   pages->first();
//
// Adding posts VLPresentationManagerDidAddPresentationNotification and
// removing VLPresentationManagerWillRemovePresentationNotification (before
// anything changes), both with the page as object (a
// VLPresentationController). Observers of "count" hear of every addition
// and removal, observers of "current" of every change of the current page.
// Main thread only.
#pragma once

#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class KTMedia;
class VLPresentationController;

inline constexpr char VLPresentationManagerDidAddPresentationNotification[] =
    "VLPresentationManagerDidAddPresentationNotification";
inline constexpr char VLPresentationManagerWillRemovePresentationNotification[] =
    "VLPresentationManagerWillRemovePresentationNotification";

class VLPresentationManager {
public:
    using Page = std::shared_ptr<VLPresentationController>;
    // (previous page or null, new current page).
    using ChangeHandler = std::function<void(const Page& previous, const Page& current)>;
    // Called with the key ("count" or "current") after it changed.
    using Observer = std::function<void(const std::string& key)>;

    VLPresentationManager();

    void addPresentation(const Page& page);
    // A page that is not listed changes nothing.
    void removePresentation(const Page& page);

    Page current() const;
    void setCurrent(const Page& page);
    void next();
    void previous();
    void first();

    long currentIndex() const { return index_; }
    long nextIndex() const;
    long previousIndex() const;
    std::size_t count() const { return presentations_.size(); }
    std::vector<Page> allPresentations() const { return presentations_; }
    // The first page whose represented object is valid and equal to object.
    Page presentationWithRepresentedObject(const QVariant& object) const;
    // The page of a medium: the page showing its parent, else the one
    // showing its topmost ancestor (the medium itself when it has no
    // parent), else one showing any of its logical volumes; null when none
    // does. Media match by KTMedia::isEqual, so a disk that went and came
    // back finds its page.
    Page presentationWithMedia(const std::shared_ptr<KTMedia>& media) const;

    void setChangeHandler(ChangeHandler handler) { changeHandler_ = std::move(handler); }
    const ChangeHandler& changeHandler() const { return changeHandler_; }

    int addObserver(Observer observer);
    void removeObserver(int token);

private:
    void moveTo(long from, long to);
    void announce(const std::string& key);
    // next() as it acts from the index it is given.
    void advanceFrom(long index);

    std::vector<Page> presentations_;
    long index_ = -1;
    ChangeHandler changeHandler_;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};
