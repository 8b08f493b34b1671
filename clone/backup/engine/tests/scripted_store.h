// Test support: a store whose item operations answer from a script (a
// result per relative path, errors to report first, an exception to
// throw) and record every call, and the collection of the reports that
// reach a progress callback.
#pragma once

#include "backupconfig/store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/sync_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine_test {

// Left as it is, an answer means success without reports. The fields take effect in the order
// reportCodes, raise, result, so an answer that raises still reports its codes but never returns
// its result.
struct scripted_answer {
    std::int64_t result = 0;
    std::vector<std::int64_t> reportCodes{};  // reported through the state, in order
    bool raise = false;
};

// Touches no files: each item operation ends in answer(), which differs between them only in the
// word put before the path in calls.
class scripted_store final : public KT::backup::Store {
public:
    scripted_store() : Store(KT::BackupLocation(kestrune::u8string("/nowhere"))) {}

    const char* type() const override { return "scripted"; }
    const kestrune::u8string& root() const override { return root_; }
    std::int64_t syncItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        return answer("sync ", item, relative, state);
    }
    std::int64_t postSyncItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        return answer("post ", item, relative, state);
    }
    std::int64_t removeItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        return answer("remove ", item, relative, state);
    }
    std::list<KT::BackupItem> items() override { return {}; }
    std::list<KT::BackupComputer> computers() override { return {}; }

    // The key has no operation in it, so one entry answers sync, post and remove alike for its
    // path. It is read without the lock and has to be filled before the run starts.
    std::map<std::string, scripted_answer> script;  // by relative path
    // Entries read "sync docs/a" or "remove docs/a", in the order the calls arrived; with several
    // threads that order can differ between runs.
    std::vector<std::string> calls;

private:
    std::int64_t answer(const std::string& call, const KT::FS::Item& item, const KT::FS::path& relative,
                        KT::backup::State& state)
    {
        {
            // The lock covers the recording alone. Reports go out after it is released, so a
            // progress callback that leads back into this store would not block on its own mutex.
            std::lock_guard lock(mutex_);
            calls.push_back(call + relative.c_str());
        }
        const auto found = script.find(relative.c_str());
        // A path without an entry succeeds, so a test scripts only the items that matter to it.
        if (found == script.end())
            return 0;
        for (auto code : found->second.reportCodes)
            state.report(item, std::make_shared<KT::Error>("KT::SYSTEM", code, kestrune::u8string("scripted")),
                         0.0, 0);
        // Comes after the recording and the reports, so a test sees both even for a call that
        // throws.
        if (found->second.raise)
            throw std::runtime_error("scripted failure");
        return found->second.result;
    }
    // Kept as a member because root() hands out a reference, which must stay valid as long as the
    // store.
    kestrune::u8string root_{"/nowhere"};
    std::mutex mutex_;
};

struct report {
    std::string path;
    std::int64_t code = 0;  // 0 for plain progress
    double percent = 0;
    std::string message;
};

class report_log {
public:
    // The function returned keeps a pointer to this log, so the log must outlive the run that uses
    // it. It gives the same answer to every report.
    KT::progress_callback callback(bool answer = true)
    {
        return [this, answer](KT::FS::Item item, std::shared_ptr<KT::Error> error, double percent) {
            std::lock_guard lock(mutex_);
            // A report without an item gets an empty path and one without an error the code 0, so
            // tests can tell a report about the run from one about an item.
            reports_.push_back({item ? std::string(item.path().c_str()) : std::string(), error ? error->code : 0, percent,
                                error ? error->message.str() : std::string()});
            return answer;
        };
    }
    std::vector<report> reports() const
    {
        // Returns a copy made under the lock, so a caller can go through it while more reports
        // come in.
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::size_t count(std::int64_t code) const
    {
        std::size_t n = 0;
        // Goes through reports(), which takes the lock itself; locking here as well would block,
        // as the mutex is not recursive.
        for (const auto& r : reports())
            n += r.code == code;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<report> reports_;
};

// The file store behind another store's face: a root's synchronisation
// then walks it one item at a time, as it walks into any store but a file
// store itself. Tests override what they change.
class file_store_behind : public KT::backup::Store {
public:
    // The base class is built before the members, so its location is already set when inner_ is
    // made from it.
    explicit file_store_behind(const std::string& target)
        : Store(KT::BackupLocation(kestrune::u8string(target))), inner_(location)
    {
    }
    const char* type() const override { return inner_.type(); }
    const kestrune::u8string& root() const override { return inner_.root(); }
    std::int64_t syncItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        // The caller's state is passed on unchanged, so what the inner store reports reaches the
        // same callback.
        return inner_.syncItem(item, relative, state);
    }
    std::int64_t postSyncItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        return inner_.postSyncItem(item, relative, state);
    }
    std::int64_t removeItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        return inner_.removeItem(item, relative, state);
    }
    std::list<KT::BackupItem> items() override { return inner_.items(); }
    std::list<KT::BackupComputer> computers() override { return inner_.computers(); }
    bool acceptSource(const KT::FS::Item& s, const KT::backup::State& st, std::shared_ptr<KT::Error>& e) override
    {
        // Accepting and finishing a source are passed on too; otherwise the base class would
        // answer in place of the file store.
        return inner_.acceptSource(s, st, e);
    }
    bool finishSource(const KT::FS::Item& s, const KT::backup::State& st) override { return inner_.finishSource(s, st); }

protected:
    // Protected so that a test's subclass can call it for the items it does not treat specially.
    KT::FSBackupStore inner_;
};

}  // namespace engine_test
