/*
 * Turns the health scores kept in a property list in the application's support folder into levels
 * and into sentences for the user. Both public queries first get the store through healthStore(),
 * which reads the file again only when its modification time has changed. They then rate entries
 * with levelOfEntry and, if the caller asked for one, fill in an error that carries the sentence,
 * even when health is good. Levels are compared as numbers, a higher one being worse. The cache is
 * shared by the whole process and has no lock.
 */
#include "tasks/system_health_analyzer.h"

#include <sys/stat.h>

#include <cmath>
#include <set>
#include <vector>

#include "appframework/application.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/plist.h"
#include "tasks/task_text.h"

namespace {

// The process's cache of the store and the file's modification time when it
// was read (none before the first read: the distant past).
struct Cache {
    // Stays empty until a file has been read and parsed, and is then replaced only by another that
    // parses.
    std::optional<ns::Dict> store;
    std::optional<struct timespec> modified;
    // When set, takes the place of the application's support folder, even if it is empty.
    std::optional<std::string> folder;
    // When null, provider() falls back to the media controller's.
    std::shared_ptr<KTMediaProvider> provider;
};

Cache& cache()
{
    static Cache c;
    return c;
}

// Empty when no folder is known, which callers take as no file. A folder "/tmp/a" gains the
// missing slash before the file name is added.
std::string storePath()
{
    std::string folder;
    if (cache().folder) {
        folder = *cache().folder;
    } else if (auto app = KTApplication::sharedApplication()) {
        folder = app->applicationSupportPath();
    }
    if (folder.empty()) return {};
    if (folder.back() != '/') folder += '/';
    return folder + VLSystemHealthFileName;
}

std::optional<struct timespec> modificationTime(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

// Two missing times do not count as equal, so an unknown time leads to a fresh read and never to a
// false match.
bool sameTime(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b)
{
    return a && b && a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::shared_ptr<KTMediaProvider> provider()
{
    if (cache().provider) return cache().provider;
    return KTMediaController::mediaProvider();
}

int levelInStore(const std::optional<ns::Dict>& store, const std::string& key)
{
    if (!store || key.empty()) return VLHealthNotEnoughInformation;
    return VLSystemHealthAnalyzer::levelOfEntry(store->get(key));
}

// The sentence goes under NSLocalizedDescription, the key under which Foundation errors keep their
// text for the user.
ns::Error healthError(std::int64_t code, const std::string& text)
{
    return ns::Error(VLHealthAnalyzerErrorDomain, code, ns::Dict{{"NSLocalizedDescription", text}});
}

std::string computerSentence(int level)
{
    switch (level) {
    case VLHealthGood: return VLLocalized("Your computer appears to be in good health.");
    case VLHealthDegraded: return VLLocalized("Your computer appears to be in degraded condition.");
    case VLHealthPoor: return VLLocalized("Your computer appears to be in poor health.");
    case VLHealthCritical: return VLLocalized("Your computer appears to be in critical condition.");
    default:
        return VLLocalized(
            "There is not enough information to determine your computer health at this time. Please be patient.");
    }
}

// The list may be empty although the level is bad, for instance when the affected drives are no
// longer attached; the general sentence covers that.
std::string drivesSentence(const std::vector<std::string>& names)
{
    if (names.size() >= 2)
        return VLFormat(VLLocalized("In the recent past the following drives have had one or more issues: %@"),
                        {VLListDescriptionForItems(names, 3)});
    if (names.size() == 1)
        return VLFormat(VLLocalized("In the recent past %@ has had one or more issues."), {names.front()});
    return VLLocalized("One or more drives attached to your computer in the recent past had issues.");
}

std::string driveSentence(int level, const std::string& name)
{
    const char* text = nullptr;
    switch (level) {
    case VLHealthGood: text = "%@ appears to be in good health."; break;
    case VLHealthDegraded:
        text = "%@ appears to be in degraded condition. In the recent past this drive has had one or more issues.";
        break;
    case VLHealthPoor:
        text = "%@ appears to be in poor health. In the recent past this drive has had one or more issues. Drive "
               "issues can be reviewed using the Vigilor Event Viewer.";
        break;
    case VLHealthCritical:
        text = "%@ appears to be in critical condition. In the recent past this drive has had one or more issues. "
               "These issues should be reviewed using the Vigilor Event Viewer as soon as possible.";
        break;
    default:
        text = "There is not enough information to determine the health of %@ at this time. Please be patient.";
        break;
    }
    // The translation is looked up with %@ still in the text and the name is put in afterwards, so
    // one entry serves every drive.
    return VLFormat(VLLocalized(text), {name});
}

} // namespace

int VLSystemHealthAnalyzer::levelOfEntry(const ns::Value& entry)
{
    const ns::Dict* fields = entry.dictPtr();
    if (!fields) return VLHealthNotEnoughInformation;
    const ns::Value& score = fields->get("score");
    if (!score.isNumber()) return VLHealthNotEnoughInformation;
    const double s = score.doubleValue();
    if (s > 0.97) return VLHealthGood;
    if (s > 0.85) return VLHealthDegraded;
    if (s > 0.6) return VLHealthPoor;
    return VLHealthCritical; // a score that is not a number lands here too
}

std::optional<ns::Dict> VLSystemHealthAnalyzer::healthStore()
{
    auto& c = cache();
    const std::string path = storePath();
    auto modified = modificationTime(path);
    if (modified && sameTime(modified, c.modified)) return c.store;
    if (path.empty()) return c.store;
    // A file that cannot be read or parsed leaves the last store in use.
    const auto data = ns::readFileContents(path);
    if (!data) return c.store;
    ns::Error error;
    const ns::Value root = ns::propertyListFromData(*data, &error);
    const ns::Dict* dict = root.dictPtr();
    if (!dict) return c.store;
    // Store and time change together and only after a successful parse, so a damaged file is tried
    // again on the next call.
    c.store = *dict;
    // The time taken before the read is preferred: if the file is written during the read, the
    // next call sees a newer time and reads it again.
    c.modified = modified ? modified : modificationTime(path);
    return c.store;
}

// Rates the computer by its own entry in the store; the drives' entries only supply names for the
// sentence. The error's code is the level.
int VLSystemHealthAnalyzer::systemHealth(std::optional<ns::Error>* error)
{
    const auto store = healthStore();
    const int level = levelInStore(store, VLSystemHealthStoreKey);
    if (!error) return level;
    std::string text = computerSentence(level);
    // Good health and missing information get the first sentence only.
    if (level >= VLHealthDegraded) {
        std::vector<std::string> names;
        if (auto media = provider(); media && store) {
            for (const auto& [key, entry] : *store) {
                auto drive = KTMedia::mediaWithPersistentID(*media, key);
                if (!drive) continue; // the computer's own entry, a drive not present
                // A critical drive is always named; one without a score never.
                if (levelOfEntry(entry) >= level)
                    if (auto proxy = drive->volumeProxy()) names.push_back(proxy->displayName());
            }
        }
        text += VLFormat(" %@", {drivesSentence(names)});
    }
    *error = healthError(level, text);
    return level;
}

// Gives the worst level among the media and the drives behind it, so a volume spread over a good
// and a critical drive is critical. The error's code is -1 here; the level is in the return value.
int VLSystemHealthAnalyzer::healthOfMedia(const std::shared_ptr<KTMedia>& media, std::optional<ns::Error>* error)
{
    if (!media) {
        if (error) *error = healthError(-1, driveSentence(VLHealthNotEnoughInformation, std::string()));
        return VLHealthNotEnoughInformation;
    }
    const auto store = healthStore();
    // The media and the drive of every media of its backing store, each
    // once.
    std::vector<std::shared_ptr<KTMedia>> members{media};
    // Starts with the media itself, so a media that is its own backing drive is not added twice;
    // insert() reports true only for a drive not seen before.
    std::set<const KTMedia*> seen{media.get()};
    for (const auto& backing : media->physicalBackingStore())
        if (auto drive = backing ? backing->progenitor() : nullptr; drive && seen.insert(drive.get()).second)
            members.push_back(drive);
    int level = VLHealthNotEnoughInformation;
    // Missing information is the starting value, so a member without a score does not hide the
    // level of one that has it.
    for (const auto& member : members) level = std::max(level, levelInStore(store, member->persistentID()));
    if (error) {
        const auto proxy = media->volumeProxy();
        *error = healthError(-1, driveSentence(level, proxy ? proxy->deviceDisplayName() : media->deviceDisplayName()));
    }
    return level;
}

void VLSystemHealthAnalyzer::setSupportFolder(std::optional<std::string> folder)
{
    // Drops the cached store and its time, so nothing read from the former folder is used again;
    // the provider is kept. Passing no folder returns to the application's own.
    cache() = Cache{std::nullopt, std::nullopt, std::move(folder), cache().provider};
}

void VLSystemHealthAnalyzer::setMediaProvider(std::shared_ptr<KTMediaProvider> provider)
{
    cache() = Cache{std::nullopt, std::nullopt, cache().folder, std::move(provider)};
}
