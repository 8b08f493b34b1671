// Test support: one synchronisation of a source root into a store, walked
// the way the engine walks a full scan (the root, then every item, each
// folder again after its content, then the root's finish), with every
// report collected.
#pragma once

#include "backupconfig/copy/item_iterator.h"
#include "backupconfig/store.h"
#include "clone/backup/output_line.h"
#include "testing/command.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace backup_test {

struct report {
    std::string path;
    std::int64_t code = 0;  // 0 for plain progress
    double percent = 0;
};

struct walk_result {
    std::vector<report> reports;
    std::vector<std::int64_t> results;
};

inline bool has_report(const walk_result& r, const std::string& path, std::int64_t code)
{
    for (const auto& e : r.reports)
        if (e.path == path && e.code == code) return true;
    return false;
}

// Every item of a tree with its kind, mode, size, times (data and status
// change) and link count, and the checksum of every file: equal before and
// after shows a tree untouched.
inline std::string tree_fingerprint(const std::string& root)
{
    return velmora_test::command_output("cd '" + root +
                                        "' && find . -printf '%p %y %m %s %T@ %C@ %n\\n' | sort && "
                                        "find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

// What rsync would still change to make the target equal to the source
// (content by checksum, hard links, ACLs, attributes, removals); empty when
// nothing. The store's marker and what cannot be copied are left out.
inline std::string rsync_differences(const std::string& source, const std::string& target,
                                     const std::string& excludes = "")
{
    return velmora_test::command_output("rsync -n -a -H -A -X --delete --checksum -i "
                                        "--exclude=/.com.kestrunelabs.backup " +
                                        excludes + " '" + source + "/' '" + target + "/' 2>&1");
}

// Collects the output lines written while it lives instead of printing them.
class QuietLines {
public:
    QuietLines() { previous_ = KT::backup::redirect_lines(&lines_); }
    ~QuietLines() { KT::backup::redirect_lines(previous_); }
    QuietLines(const QuietLines&) = delete;
    QuietLines& operator=(const QuietLines&) = delete;
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::ostream* previous_;
};

inline walk_result sync_tree(KT::backup::Store& store, const std::string& sourceRoot, KT::BackupOptions options)
{
    walk_result out;
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(sourceRoot));
    state.options = std::make_shared<KT::BackupOptions>(options);
    state.progress = [&](KT::FS::Item item, std::shared_ptr<KT::Error> error, double percent) {
        out.reports.push_back({item ? std::string(item.path().c_str()) : std::string(), error ? error->code : 0, percent});
        return true;
    };
    std::shared_ptr<KT::Error> refusal;
    if (!store.acceptSource(state.root, state, refusal)) {
        out.reports.push_back({sourceRoot, refusal ? refusal->code : -1, 0});
        return out;
    }
    out.results.push_back(store.syncItem(state.root, KT::FS::path(), state));
    KT::FS::ItemIterator it(state.root, KT::FS::iterate_postorder,
                            [](const KT::FS::path&, const std::shared_ptr<KT::Error>&) { return true; });
    const std::string prefix = sourceRoot + "/";
    for (it.increment(); it != KT::FS::ItemIterator::end(); it.increment()) {
        const std::string p = it.item().path().c_str();
        const KT::FS::path relative(p.substr(prefix.size()));
        out.results.push_back(it.postorder() ? store.postSyncItem(it.item(), relative, state)
                                             : store.syncItem(it.item(), relative, state));
    }
    state.percent = 100.0;
    store.finishSource(state.root, state);
    return out;
}

}  // namespace backup_test
