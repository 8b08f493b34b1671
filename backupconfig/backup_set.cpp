/*
 * Settles what a backup set covers and where it may cache. Constructing a set copies the given
 * options and narrows the copy's cacheRoot to a folder named after the set ID, or empties it. The
 * add methods compile patterns into three filter lists, and decide later runs an item through them
 * in a fixed order. The process-wide options, the computer identity and the run end markers are
 * built on first use and then shared.
 */
#include "backupconfig/backup_set.h"

#include "base/exception.h"
#include "base/machine_id.h"
#include "base/path.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <cctype>
#include <iostream>

namespace KT {

namespace {
constexpr std::uint16_t set_trace_subsystem = 65401;

// isxdigit is undefined for negative values, which a plain char can hold for bytes above 0x7F,
// hence the cast.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

BackupOptions& BackupOptions::global()
{
    // Never deleted, so references stay valid even while static objects are destroyed at exit.
    static BackupOptions* instance = new BackupOptions();
    return *instance;
}
BackupOptions& BackupOptions::current() { return global(); }

BackupLocation::~BackupLocation() = default;

BackupLocation& BackupLocation::operator=(BackupLocation&& other) noexcept
{
    if (this != &other)
        text_.swap(other.text_);
    return *this;
}

kestrune::u8string BackupLocation::scheme() const
{
    const auto at = text_.str().find("://");
    if (at == std::string::npos)
        return {};
    return kestrune::u8string(text_.str().substr(0, at));
}

bool BackupLocation::equals(const BackupLocation& other) const { return text_.compare(other.text_, 0) == 0; }

BackupComputer::~BackupComputer() = default;

bool BackupComputer::equals(const BackupComputer& other) const { return id.compare(other.id, 0) == 0; }

const BackupComputer& BackupComputer::current()
{
    // The lambda runs once, on the first call; the identifier it picks then holds for the life of
    // the process.
    static const BackupComputer* instance = [] {
        auto id = KTCopyAnonymousMachineID();
        return new BackupComputer(id ? *id : KTFallbackMachineID());
    }();
    return *instance;
}

bool FSItemRegex::matchesPath(const std::string& path) const
{
    return kestrune::regex_search(regex_, path.data(), static_cast<std::int64_t>(path.size()), kestrune::match_default,
                                  nullptr, false);
}

bool FSItemRegex::matches(const FS::Item& item) const { return matchesPath(item.path().native().str()); }

// The UUID form has dashes at 8, 13, 18 and 23 (8+1+4+1+4+1+4+1+12 = 36 characters). No slash or
// dot can pass, which the BackupSet constructor relies on when it appends the ID to a path.
bool is_well_formed_set_id(const std::string& id)
{
    if (id.size() == 64) {
        for (char c : id)
            if (!is_hex(c))
                return false;
        return true;
    }
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? id[i] != '-' : !is_hex(id[i]))
            return false;
    }
    return true;
}

BackupSet::BackupSet(const kestrune::u8string& set_id, const BackupOptions& given)
    : options(std::make_shared<BackupOptions>(given)), id(set_id)
{
    auto log = KT::trace::global_logger();
    if (!id.empty() && !options->cacheRoot.empty() && is_well_formed_set_id(id.str())) {
        kestrune::filesystem::v1::path root(options->cacheRoot);
        root.append(id);
        options->cacheRoot = root.native();
        if (log)
            log->write(set_trace_subsystem, 0, 6, "%p: cache = '%s'", static_cast<const void*>(this),
                       options->cacheRoot);
    } else {
        // Keeping the common root here would let a set without a usable ID work directly in the
        // folder that holds other sets' caches.
        options->cacheRoot.clear();
        if (log)
            log->write(set_trace_subsystem, 0, 6, "%p: no cache", static_cast<const void*>(this));
    }
}

BackupSet::~BackupSet() = default;

namespace {
void add_pattern(ItemFilters& list, const kestrune::u8string& pattern, int line)
{
    try {
        // A pattern that fails to compile throws before push_back runs, so the list stays as it
        // was.
        list.push_back(std::make_shared<FSItemRegex>(pattern));
    } catch (const std::exception& e) {
        KT::print_exception(e, line);
    } catch (...) {
        std::cout << "Unknown exception @ " << line << std::endl;
    }
}
}  // namespace

void BackupSet::addInclude(const kestrune::u8string& pattern) { add_pattern(includes, pattern, 279); }
void BackupSet::addExclude(const kestrune::u8string& pattern) { add_pattern(excludes, pattern, 267); }
void BackupSet::addForceInclude(const kestrune::u8string& pattern) { add_pattern(forceIncludes, pattern, 285); }

void BackupSet::addSource(backup::Source source)
{
    if (!source.path.empty())
        sources.push_back(std::move(source));
}

namespace {
std::shared_ptr<KT::Error> marker(std::int64_t code)
{
    return std::make_shared<KT::Error>(backup_error_domain, code, kestrune::u8string());
}
}  // namespace

const std::shared_ptr<KT::Error>& store_run_end_marker()
{
    static const auto e = marker(-99999);
    return e;
}
const std::shared_ptr<KT::Error>& set_run_end_marker()
{
    static const auto e = marker(-99998);
    return e;
}

namespace backup {

namespace {
// The first match in list order wins, null entries being skipped. The pointer is borrowed, valid
// only while the list keeps that filter.
const Predicate<FS::Item>* first_match(const ItemFilters& list, const FS::Item& item)
{
    for (const auto& filter : list)
        if (filter && filter->matches(item))
            return filter.get();
    return nullptr;
}

}  // namespace

filter_decision decide(const BackupSet& set, const FS::Item& item)
{
    // Tested first, so that no force-include can pull a mounted volume into the set.
    if (FS::property_flag(item, FS::property_id::is_volume) || FS::property_flag(item, FS::property_id::is_mount_trigger))
        return {false, filter_decision::mount_point, nullptr};
    // Precedes both other lists: with exclude "\.tmp$" and force-include "keep\.tmp$",
    // "/a/keep.tmp" is taken and "/a/x.tmp" is left out.
    if (const auto* f = first_match(set.forceIncludes, item))
        return {true, filter_decision::force_included, f};
    if (!set.includes.empty() && !first_match(set.includes, item))
        return {false, filter_decision::not_included, nullptr};
    if (const auto* f = first_match(set.excludes, item))
        return {false, filter_decision::excluded, f};
    return {true, filter_decision::by_default, nullptr};
}

}  // namespace backup
}  // namespace KT
