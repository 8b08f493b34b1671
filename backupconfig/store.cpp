/*
 * Keeps one process-wide table from type text to store factory and builds from it the store that
 * serves a backup target. Registration fills the table; Store::make looks a factory up by type, or
 * probes the factories when the type is empty, under the same mutex. BackupStore then takes
 * ownership of the store it is given, or throws when there is none. Optional hooks get permissive
 * defaults here, and a progress callback's exceptions are caught before they can cut a
 * synchronisation short.
 */
#include "backupconfig/store.h"

#include "base/exception.h"
#include "base/text_utils.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <stdexcept>
#include <unordered_map>

namespace KT {
namespace backup {

Store::~Store() = default;
std::int64_t Store::removeItem(const FS::Item&, const FS::path&, State&) { return unsupported_status; }
bool Store::acceptSource(const FS::Item&, const State&, std::shared_ptr<Error>&) { return true; }
bool Store::finishSource(const FS::Item&, const State&) { return true; }

void report_to(const progress_callback& progress, const FS::Item& item, std::shared_ptr<Error> error,
               double percent, int site)
{
    if (!progress)
        return;
    try {
        progress(item, std::move(error), percent);
    } catch (const std::exception& e) {
        print_exception(e, site);
    } catch (...) {
        print_unknown_exception(site);
    }
}

void State::report(const FS::Item& item, std::shared_ptr<Error> error, double at, int site) const
{
    report_to(progress, item, std::move(error), at, site);
}
bool Store::acceptsSource(const FS::Item&) { return true; }
bool Store::acceptsName(const kestrune::u8string&) { return true; }

namespace {

struct registry_type {
    std::mutex mutex;
    std::unordered_map<std::string, Store::factory> factories;
};

// Built on first use because registrars run during static initialisation, whose order across
// source files is unspecified. It is not deleted, so code running in static destructors can still
// reach it.
registry_type& registry()
{
    static registry_type* instance = [] {
        auto* r = new registry_type();
        r->factories.max_load_factor(1.0f);
        return r;
    }();
    return *instance;
}

class NullStore final : public Store {
public:
    using Store::Store;
    const char* type() const override { return null_store_type; }
    const kestrune::u8string& root() const override { return location.text(); }
    std::int64_t syncItem(const FS::Item&, const FS::path&, State&) override { return unsupported_status; }
    std::int64_t postSyncItem(const FS::Item&, const FS::path&, State&) override { return unsupported_status; }
    std::list<BackupItem> items() override { return {}; }
    std::list<BackupComputer> computers() override { return {BackupComputer::current()}; }
};

}  // namespace

void Store::registerFactory(const char* type, factory make)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A null type is filed under the empty text, which make reaches by probing alone, since an
    // empty request does no lookup by name.
    r.factories.emplace(type ? type : "", std::move(make));
}

std::unique_ptr<Store> Store::make(const BackupLocation& location, const std::string& type)
{
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Factories run with the registry's mutex held, so a factory must not register or make a
        // store itself: std::mutex is not recursive.
        if (!type.empty()) {
            auto it = r.factories.find(type);
            if (it != r.factories.end())
                if (auto store = it->second(location, exact))
                    return store;
        } else {
            for (auto& [name, make] : r.factories)
                if (auto store = make(location, probe))
                    return store;
        }
    }
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::text, 0, 1, "no store handler for '%s' : '%s'", location.text(), type);
    return nullptr;
}

std::unique_ptr<Store> make_null_store(const BackupLocation& location, Store::make_kind)
{
    return std::make_unique<NullStore>(location);
}

}  // namespace backup

BackupStore::BackupStore(const BackupLocation& location, const char* type)
    : BackupStore(backup::Store::make(location, type ? type : ""))
{
}

BackupStore::BackupStore(std::unique_ptr<backup::Store>&& given)
    : computer(BackupComputer::current())
{
    // Checked in the constructor because location() dereferences the store without a test of its
    // own.
    if (!given)
        throw std::runtime_error("NULL @ 132!");
    store = std::move(given);
}

BackupStore::~BackupStore() = default;

}  // namespace KT
