/*
 * Holds the last read speed of each drive in memory and mirrors the records to a property list. A
 * store is built by initWithVersion, which sets the path, reads the file and then registers for
 * termination. addReadResult replaces a record, has persist start one delayed save and notifies
 * observers; _persist does the writing, whether the timer, termination or a caller asks for it.
 * dirty_ says that memory is ahead of the file, pending_ that a save is scheduled; after a failed
 * write the first stays set while the second is cleared.
 */
#include "app/tools/speed_test_results_db.h"

#include <algorithm>
#include <chrono>

#include "appframework/application.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "base/utilities.h"

namespace {

constexpr char kRate[] = "rbps";
constexpr char kName[] = "name";
constexpr char kWhen[] = "when";

std::shared_ptr<VLSpeedTestResultsDB>& sharedSlot()
{
    static std::shared_ptr<VLSpeedTestResultsDB> store;
    return store;
}

std::string fileNameForVersion(std::int32_t version)
{
    return "SpeedTestResultsV" + std::to_string(version) + ".plist";
}

// Counting in double keeps fractions of a second, so results added within the same second still
// sort by time.
ns::Date wallDate(const ns::Clock& clock)
{
    const auto since = clock.wallNow().time_since_epoch();
    return ns::Date::fromUnixTime(std::chrono::duration<double>(since).count());
}

} // namespace

std::shared_ptr<VLSpeedTestResultsDB> VLSpeedTestResultsDB::sharedDB()
{
    // After setSharedDB(nullptr) the slot is empty again, so the next call builds a new store and
    // rereads the file.
    if (!sharedSlot()) sharedSlot() = initWithVersion(0);
    return sharedSlot();
}

void VLSpeedTestResultsDB::setSharedDB(std::shared_ptr<VLSpeedTestResultsDB> store) { sharedSlot() = std::move(store); }

std::shared_ptr<VLSpeedTestResultsDB> VLSpeedTestResultsDB::initWithVersion(std::int32_t version)
{
    auto app = KTApplication::sharedApplication();
    return initWithVersion(version, app ? app->applicationSupportPath() : std::string(), ns::RunLoop::main(), nullptr);
}

std::shared_ptr<VLSpeedTestResultsDB> VLSpeedTestResultsDB::initWithVersion(std::int32_t version,
                                                                          const std::string& folder,
                                                                          std::shared_ptr<ns::RunLoop> loop,
                                                                          std::shared_ptr<KTMediaProvider> provider)
{
    auto store = std::shared_ptr<VLSpeedTestResultsDB>(new VLSpeedTestResultsDB());
    std::string dir = folder;
    // "/a" and "/a/" both give "/a/SpeedTestResultsV0.plist" for version 0. An empty folder stays
    // empty, which gives a relative path instead of one at the root.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    store->path_ = dir + fileNameForVersion(version);
    store->loop_ = loop ? std::move(loop) : ns::RunLoop::main();
    store->provider_ = std::move(provider);
    store->read();
    // The observer holds the store weakly: a shared pointer here would keep the store alive while
    // the observer is registered, and the destructor that removes the observer would not run.
    std::weak_ptr<VLSpeedTestResultsDB> weak = store;
    store->terminateObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillTerminateNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = weak.lock()) self->willTerminate(n);
        });
    return store;
}

VLSpeedTestResultsDB::~VLSpeedTestResultsDB()
{
    if (pending_) pending_->invalidate();
    ns::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

void VLSpeedTestResultsDB::read()
{
    // The early return leaves this empty dictionary. dirty_ is not touched, so an unreadable file
    // stays on disk until a change is saved.
    results_ = ns::Dict{};
    const auto bytes = ns::readFileContents(path_);
    if (!bytes || bytes->empty()) return;
    ns::Error error;
    const ns::Value list = ns::propertyListFromData(*bytes, &error);
    // Only a dictionary of records is a store; anything else is replaced
    // by the next save.
    if (const ns::Dict* top = list.dictPtr()) {
        for (const auto& [key, record] : *top)
            if (record.dictPtr()) results_.set(key, record);
    } else {
        KTLogWarning("Speed test results %s not read: %s", path_.c_str(),
              list.isNull() ? error.localizedDescription().c_str() : "not a dictionary");
    }
}

std::string VLSpeedTestResultsDB::keyForMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return {};
    auto top = media->progenitor();
    return top ? top->persistentID() : media->persistentID();
}

std::shared_ptr<KTMediaProvider> VLSpeedTestResultsDB::provider() const
{
    return provider_ ? provider_ : KTMediaController::mediaProvider();
}

void VLSpeedTestResultsDB::addReadResult(std::uint64_t bytesPerSecond, const std::shared_ptr<KTMedia>& media)
{
    if (!media) return;
    const std::string key = keyForMedia(media);
    // Without an identifier there is nothing to file the record under, so nothing is saved or
    // posted.
    if (key.empty()) return;
    auto proxy = media->progenitor()->volumeProxy();
    ns::Dict record;
    record.set(kRate, bytesPerSecond);
    record.set(kName, proxy ? proxy->displayName() : media->displayName());
    record.set(kWhen, wallDate(*loop_->clock()));
    results_.set(key, record);
    persist();
    ns::NotificationCenter::defaultCenter().post(VLSpeedTestResultsDidUpdateNotification, shared_from_this());
}

std::uint64_t VLSpeedTestResultsDB::readResultForKey(const std::string& key) const
{
    // fields points into record, so the value needs a named local that outlives it.
    const ns::Value record = results_.get(key);
    const ns::Dict* fields = record.dictPtr();
    return fields ? fields->uint64(kRate).value_or(0) : 0;
}

std::shared_ptr<KTMedia> VLSpeedTestResultsDB::mediaForKey(const std::string& key) const
{
    auto media = provider();
    if (!media || key.empty()) return nullptr;
    // A drive attached since the start has no identifier worked out yet:
    // each whole drive's is made before the lookup.
    for (const auto& m : media->media())
        if (m && !m->parent()) m->persistentID();
    return KTMedia::mediaWithPersistentID(*media, key);
}

std::string VLSpeedTestResultsDB::nameForKey(const std::string& key) const
{
    // The live name comes first, so a drive renamed since its test is listed under its present
    // name; the stored name serves drives that are absent.
    if (auto present = mediaForKey(key))
        if (auto proxy = present->volumeProxy()) return proxy->displayName();
    const ns::Value record = results_.get(key);
    const ns::Dict* fields = record.dictPtr();
    return fields ? fields->string(kName).value_or(std::string()) : std::string();
}

std::optional<ns::Date> VLSpeedTestResultsDB::dateForKey(const std::string& key) const
{
    const ns::Value record = results_.get(key);
    const ns::Dict* fields = record.dictPtr();
    return fields ? fields->date(kWhen) : std::nullopt;
}

std::vector<std::string> VLSpeedTestResultsDB::allKeys() const
{
    std::vector<std::pair<ns::Date, std::string>> dated;
    for (const auto& [key, record] : results_) dated.emplace_back(dateForKey(key).value_or(ns::Date()), key);
    // Descending by date: 10:00, 12:00, 11:00 come out as 12:00, 11:00, 10:00. Equal dates, such
    // as those of records without one, keep the dictionary's order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> keys;
    for (auto& [when, key] : dated) keys.push_back(std::move(key));
    return keys;
}

bool VLSpeedTestResultsDB::savePending() const { return pending_ && pending_->isValid(); }

// The first change starts the delay and later ones do not extend it: changes at 0, 4 and 9 seconds
// are written together at 10.
void VLSpeedTestResultsDB::persist()
{
    dirty_ = true;
    // The pending save takes this change along.
    if (savePending()) return;
    std::weak_ptr<VLSpeedTestResultsDB> weak = weak_from_this();
    pending_ = ns::performAfterDelay(*loop_, ns::fromSeconds(kSaveDelaySeconds), [weak] {
        if (auto self = weak.lock()) self->_persist();
    });
}

bool VLSpeedTestResultsDB::_persist()
{
    // Cancelling first keeps the timer from firing after a direct call, and clearing pending_ lets
    // persist schedule a new attempt if the write below fails.
    if (pending_) {
        pending_->invalidate();
        pending_.reset();
    }
    if (!dirty_) return true;
    ns::Error error;
    if (!ns::writePropertyListToFile(ns::Value(results_), path_, ns::PropertyListFormat::Binary, &error, 0600)) {
        // Still pending: the next change or the termination tries again.
        KTLogError("Speed test results not saved to %s: %s", path_.c_str(), error.localizedDescription().c_str());
        return false;
    }
    dirty_ = false;
    return true;
}

void VLSpeedTestResultsDB::willTerminate(const ns::Notification&) { _persist(); }
