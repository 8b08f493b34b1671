/*
 * Copies one root: syncRoot syncs the root item, then either lets walkTree list and copy a full
 * walk in parallel, or walks with an iterator on the calling thread and feeds a CopyQueue that a
 * copier thread drains. The smaller functions derive the name of the state file and make the
 * folder for it. The position saved there decides where the next run begins, so much of the order
 * here serves one rule: a position is saved only once the work up to it is done. The copier uses
 * locals of syncRoot by reference, so it is joined both after a normal walk and after an
 * exception.
 */
#include "clone/backup/engine/root_sync.h"

#include "base/exception.h"
#include "base/filesystem.h"
#include "base/volume_uuid_path.h"
#include "clone/backup/engine/copy_queue.h"
#include "clone/backup/engine/tree_walk.h"
#include "clone/backup/iteration/iterator_state.h"
#include "clone/backup/iteration/state_file.h"
#include "clone/backup/output_line.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"
#include "platform/crypto/digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

namespace KT::backup {

namespace fsv = kestrune::filesystem::v1;

namespace {

constexpr std::uint16_t filter_channel = 65400;
constexpr int root_sync_site_report = 1101;

// *answer is written only when the callback returned, so callers set it to true beforehand and a
// callback that throws does not stop the copy. Without a callback the answer is true.
void report(const State& state, const FS::Item& item, std::shared_ptr<Error> error, double percent, bool* answer = nullptr)
{
    try {
        const bool go_on = state.progress ? state.progress(item, std::move(error), percent) : true;
        if (answer)
            *answer = go_on;
    } catch (const std::exception& e) {
        print_exception(e, root_sync_site_report);
    }
}


std::string with_slash(std::string p)
{
    if (p.empty() || p.back() != '/')
        p.push_back('/');
    return p;
}

}  // namespace

std::string sha256_hex(const std::string& text)
{
    const auto digest = crypto::sha256(text.data(), text.size());
    return crypto::to_hex(digest.data(), digest.size());
}

std::string cache_name_for_path(const FS::path& p)
{
    if (p.empty())
        return {};
    const std::string form = fsv::to_uuid_path(p).c_str();
    return form.empty() ? std::string() : sha256_hex(form);
}

// The order of the two parts counts, so a pair copied the other way round gets another file.
// Without a scheme the name is never empty, since a digest is taken even if a is empty. With a
// scheme, an empty a means no name at all, and an empty b leaves the source's name alone.
std::string stateFileName(const std::string& sourceKey, const BackupLocation& location)
{
    const std::string a = cache_name_for_path(FS::path(sourceKey));
    if (location.scheme().empty())
        return sha256_hex(a + sha256_hex(location.text().str()));
    if (a.empty())
        return {};
    const std::string b = cache_name_for_path(FS::path(location.text()));
    return b.empty() ? a : sha256_hex(a + b);
}

bool make_private_folder(const FS::path& folder)
{
    const std::string text = folder.c_str();
    if (text.empty() || text.front() != '/')
        return false;
    // Each missing element is made 0700; an existing one is taken as it is
    // (its parents belong to whoever made them), only the last one must be
    // the user's own.
    for (std::size_t at = text.find('/', 1);; at = text.find('/', at + 1)) {
        // For "/a/b" the slash at 2 gives "/a", and the end of the text then gives "/a/b". EEXIST
        // is also what a plain file of that name yields; the next mkdir or the check after the
        // loop turns that down.
        const std::string part = at == std::string::npos ? text : text.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    struct stat s {};
    // lstat does not follow a link that ends the path, so a link in place of the folder is
    // refused. Mode 0755 passes the test below, 0775 does not.
    if (::lstat(text.c_str(), &s) != 0)
        return false;
    return S_ISDIR(s.st_mode) && s.st_uid == ::geteuid() && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string listing_warning(const FS::path& p, const Error& error)
{
    return "WARN," + std::to_string(error.code) + ",ls: " + error.message.str() + " " + quote_path(p.c_str()) + "\n";
}

void syncRoot(Store& store, const std::pair<FS::Item, FS::path>& root, State& state, item_filter filter,
              change_source& changes, std::chrono::milliseconds quiet)
{
    const FS::Item& source = root.first;
    const FS::path& livePath = root.second;
    const std::string sourceText = source.path().c_str();

    // 1. A read-only source cannot change under the copy.
    if (state.options && FS::property_flag(source, FS::property_id::volume_is_readonly)) {
        state.options->safeCopy = false;
        write_info(1, "Safe copy disabled for read-only volume: " + quote_path(sourceText) + "\n");
    }

    // 2. The working state: store errors go to the relay, and the last one
    // tells whether the destination is full.
    std::atomic<bool> destinationFull{false};
    State working = state;
    // The percentage is read from working.percent at the time of the failure, and the copy thread
    // updates it after each handled item. This relay drops plain progress because the copy thread
    // reports written items itself through state.progress.
    working.progress = failure_relay(state.progress, destinationFull, [&working] { return working.percent; });

    // 3. and 4. The target's content, and the root item itself.
    const std::size_t targetItems = store.rootItems(state).size();
    const std::int64_t rootResult = store.syncItem(source, FS::path(), working);
    if (!result_handled(rootResult))
        return;
    if (!item_is_folder(source)) {
        report(state, source, nullptr, 100.0);
        return;
    }

    // 6. A folder: the walk feeds the copy thread, or a full walk into a
    // file store lists and copies on several threads at once.
    CopyQueue queue;
    const std::string rootText = with_slash(sourceText);
    std::thread copier;

    std::unique_ptr<IteratorStateBase> walkState;
    std::unique_ptr<IteratorBase> iterator;
    std::shared_ptr<key_value_store> document;
    std::string fullState;
    // items counts files and packages, while accepted counts what the filter let through, folders
    // included. A tree of nothing but folders therefore ends with items at 0 and accepted above 0,
    // and is not reported as empty.
    std::uint64_t items = 0, accepted = 0;
    std::string refusedFolder;  // the last folder the filter refused
    // Positions of the change walk: the last one met, and the first whose
    // change is carried out only after the walk.
    IteratorSerializedState lastPosition = 0;
    // Starts at the highest value, so that it holds nothing back until the walk lowers it. Atomic
    // because the walk writes it while the copy thread compares against it in saveState.
    std::atomic<IteratorSerializedState> deferredFloor{~IteratorSerializedState(0)};
    const bool dry = state.options && state.options->dryRun;
    try {
        trace_record(general_channel, 6, "BackupStore iteration start");
        report(state, source, nullptr, -1.0);

        // A separate copy for this root, so that the full-scan and two-way settings changed below
        // do not reach the caller's options. cachePath stays empty when the folder or the name
        // cannot be had, and the end of this function then writes no state.
        auto options = std::make_shared<BackupOptions>(state.options ? *state.options : BackupOptions());
        options->cachePath.clear();
        if (!options->cacheRoot.empty()) {
            const FS::path cacheFolder(options->cacheRoot);
            if (make_private_folder(cacheFolder)) {
                trace_record(general_channel, 6, "created cache root '%s'", cacheFolder.c_str());
                // Keyed by the live path when there is one, so that the name does not depend on
                // the path of the snapshot.
                const std::string name =
                    stateFileName(livePath.empty() ? sourceText : std::string(livePath.c_str()), store.location);
                if (!name.empty()) {
                    FS::path file(cacheFolder);
                    file.append(kestrune::u8string(name));
                    options->cachePath = file.native();
                }
            } else {
                trace_record(general_channel, 1, "failed to create cache root '%s' : %d", cacheFolder.c_str(), errno);
            }
        }
        working.options = options;
        if (targetItems == 0) {
            trace_record(general_channel, 6, "BackupStore iteration full scan forced -- target is empty");
            options->fullScan = true;
        }

        const FS::Item walkRoot = livePath.empty() ? source : FS::Item::make(livePath);
        const std::string walkText = with_slash(walkRoot.path().c_str());
        auto onError = [](const FS::path& p, std::shared_ptr<Error> error) {
            if (error)
                write_line(listing_warning(p, *error));
            return true;
        };
        auto made = makeIterator(*options, walkRoot, onError, changes, quiet);
        iterator = std::move(made.first);
        document = std::move(made.second);
        if (!iterator)
            throw std::runtime_error("NULL iterator!");
        // A full walk of a source read from a snapshot walks the snapshot
        // itself: an item made on the live volume since is not there to be
        // copied. Its position is still the live volume's.
        bool walksLive = !livePath.empty();
        if (walksLive && !iterator->incremental()) {
            // Taken before the live iterator is replaced, which destroys it, and before the
            // content is copied: changes made during the copy lie after this position and are left
            // for the next run to find.
            fullState = iterator->serialize();
            iterator = std::make_unique<Iterator>(source, onError, changes);
            walksLive = false;
        }

        auto* fileStore = dynamic_cast<FSBackupStore*>(&store);
        if (!iterator->incremental() && !dry && fileStore) {
            trace_record(general_channel, 6, "BackupStore parallel walk");
            if (!walksLive && livePath.empty())
                fullState = iterator->serialize();
            tree_walk walk{*fileStore, working, state.progress, destinationFull, filter};
            const tree_walk_result walked = walkTree(walk);
            items = walked.items;
            accepted = walked.accepted;
            queue.failed = walked.failed;
            queue.stop = walked.stopped;
            if (walked.broken)
                throw std::runtime_error("the parallel walk broke off");
        } else {
            trace_record(general_channel, 6, "BackupStore copy thread create");
            // The thread runs from here on but looks at saveState and finishParents only once it
            // has taken an item, so both must be set before the first push.
            copier = std::thread([&] { copyThread(queue, {working, state.progress, destinationFull, rootText, store}); });

            if (iterator->incremental()) {
                // A change walk queues its removals itself, from removedPaths() after the loop.
                // working.options points to this same object, so the store is handed the changed
                // settings with the first item.
                if (options->twoWaySync) {
                    trace_record(iter_channel, 6, "disabled two-way-sync for incremental scan");
                    options->twoWaySync = false;
                    std::error_code ec;
                    if (!fsv::is_mount_point(source.path(), ec)) {
                        trace_record(iter_channel, 6, "forced root two-way-sync for incremental scan");
                        options->rootTwoWaySync = true;
                    }
                }
                queue.finishParents = true;
                IteratorBase* it = iterator.get();
                const FS::path cachePath(options->cachePath);
                // Called on the copy thread. The plain pointer stays valid because iterator is not
                // replaced after this and outlives the join.
                queue.saveState = [it, document, cachePath, dry, &deferredFloor](const IteratorSerializedState& p) {
                    if (p != 0 && !dry && p < deferredFloor)
                        saveIterationState(document, it->serialize(p), cachePath);
                };
                const bool sensitive = FS::property_flag(source, FS::property_id::volume_is_casesensitive);
                trace_record(citer_channel, 6, "'%s' case sensitive: %d", sourceText.c_str(), sensitive ? 1 : 0);
                walkState = std::make_unique<ChangeState>(!sensitive);
            } else {
                if (!walksLive && livePath.empty())
                    fullState = iterator->serialize();
                walkState = std::make_unique<PackageState>();
            }

            for (;;) {
                iterator->advance();
                FS::Item item = iterator->current();
                if (!item)
                    break;
                if (walksLive) {
                    const std::string p = item.path().c_str();
                    // With a live root "/live" and a source "/snap", "/live/a/b" becomes
                    // "/snap/a/b". "/live" itself is shorter than "/live/", so rest stays empty
                    // and the item becomes "/snap".
                    const std::string rest = p.size() > walkText.size() ? p.substr(walkText.size()) : std::string();
                    item = FS::Item::make(FS::path(rest.empty() ? sourceText : rootText + rest));
                }
                walkState->update(*iterator, item);
                const IteratorSerializedState position = iterator->serializedState();
                if (position > lastPosition)
                    lastPosition = position;
                // A removal, and the finishing of a folder, happen only after
                // the walk: until then no saved position may pass their event.
                if (iterator->incremental() && position &&
                    (iterator->removal() || (item_is_folder(item) && !walkState->skip())) && position <= deferredFloor)
                    deferredFloor = position;
                if (walkState->skip()) {
                    trace_record(filter_channel, 7, "skipping: %s", item.path().c_str());
                    continue;
                }
                const bool packageRoot = walkState->packageRoot();
                const bool folder = item_is_folder(item);
                bool take = false;
                if (walkState->inPackage()) {
                    // The content of a package is taken whole, without asking the filter, and the
                    // package counts as one item, at its first visit.
                    if (packageRoot && !iterator->postVisit()) {
                        ++items;
                        trace_record(general_channel, 7, "BackupStore package '%s'", item.path().c_str());
                    }
                    take = true;
                } else {
                    const std::string p = item.path().c_str();
                    const std::string relative = p.size() > rootText.size() ? p.substr(rootText.size()) : std::string();
                    std::error_code ec;
                    if (folder && fsv::is_mount_point(item.path(), ec)) {
                        // Another volume mounted inside the source: its folder
                        // is made, its content is not walked. Told here on the
                        // item itself: the filter sees only the path below the
                        // root, which names another item of this machine.
                        iterator->disableRecursionPending();
                        ++accepted;
                        take = true;
                    } else if (folder && iterator->postVisit() && p == refusedFolder) {
                        // A folder refused at its first visit is not asked
                        // about again after its (unwalked) content.
                        refusedFolder.clear();
                    } else if (!filter || filter(FS::Item::make(FS::path("/" + relative)))) {
                        ++accepted;
                        if (!folder || packageRoot)
                            ++items;
                        take = true;
                    } else if (folder) {
                        iterator->disableRecursionPending();
                        refusedFolder = p;
                    }
                }
                if (take) {
                    const bool post = iterator->postVisit();
                    const CopyKind kind = folder && post ? CopyKind::postprocess : CopyKind::process;
                    queue.push({item, iterator->serializedState(), kind}, folder ? 0 : item_total_size(item));
                    trace_record(general_channel, 7, "BackupStore add%s '%s'", post ? "-post" : "", item.path().c_str());
                }
                if (queue.stop)
                    break;
                bool answer = true;
                report(state, FS::Item(), nullptr, -100.0, &answer);
                if (!answer)
                    queue.stop = true;
            }

            // The items queued here carry position 0, which the copy thread leaves out of its
            // bookkeeping, so they cause no position to be saved.
            if (auto* change = dynamic_cast<ChangeState*>(walkState.get())) {
                trace_record(general_channel, 6, "BackupStore iteration post-process");
                // Removals first: removing an item changes its folder's times,
                // which finishing the folder afterwards sets right again.
                for (const auto& p : change->removedPaths())
                    queue.push({FS::Item::make(FS::path(p)), 0, CopyKind::remove}, 0);
                for (const auto& p : change->foldersToFinish())
                    queue.push({FS::Item::make(FS::path(p)), 0, CopyKind::postprocess}, 0);
            }
            trace_record(general_channel, 6, "BackupStore iteration end");
            // Set only after the last push: the copy thread ends once it finds the queue empty and
            // done set, and would leave later items behind.
            queue.done = true;

            if ((items || accepted) && !queue.stop) {
                char text[96];
                std::snprintf(text, sizeof text, "ITEMS=%llu;BYTES=%llu", static_cast<unsigned long long>(items),
                              static_cast<unsigned long long>(queue.bytesTotal.load()));
                bool answer = true;
                report(state, FS::Item(), std::make_shared<Error>(error_domain, info_code, kestrune::u8string(text)), -100.0,
                       &answer);
                if (!answer)
                    queue.stop = true;
            }
        }
    } catch (const std::exception& e) {
        walkState.reset();
        // Set before the join: a thread waiting on an empty queue with neither flag set would go
        // on polling, and the join would not return.
        queue.stop = true;
        queue.done = true;
        if (copier.joinable())
            copier.join();
        report(state, source, make_error(error_domain, exception_code, "Internal iteration error. Copy stopped."), 0.0);
        trace_record(general_channel, 1, "BackupStore iterate exception: %s", e.what());
        fullState.clear();
    }

    walkState.reset();
    trace_record(general_channel, 6, "BackupStore wait for copy thread");
    // After this the queue's flags are final and saveState no longer runs, so the iterator and the
    // document belong to this thread alone.
    if (copier.joinable())
        copier.join();
    trace_record(general_channel, 6, "BackupStore copy thread joined");

    const FS::path cachePath(working.options ? working.options->cachePath : kestrune::u8string());
    // The position can no longer be built upon, so the document is emptied, on disk as well, and
    // the next run finds none to continue from. It comes after the join so that a position saved
    // by the copy thread cannot overwrite it.
    if (iterator && iterator->rescanRequired()) {
        fullState.clear();
        if (document) {
            document->clear();
            if (!dry && !cachePath.empty())
                writeStateFile(document, cachePath);
        }
        trace_record(general_channel, 6, "BackupStore reset serialized state");
    }

    state.stopped = queue.stop;
    if (!items && !accepted && !state.stopped) {
        report(state, source,
               make_error(error_domain, empty_walk_code, "The folder was empty, unchanged or could not be opened."), 100.0);
        return;
    }
    // A full walk saves the position taken before it only when every item
    // reached the target: otherwise the next run must walk them again.
    if (!state.stopped && !dry && !queue.failed && !cachePath.empty()) {
        // A full walk left its starting position in fullState. A change walk saves the last
        // position it met, even one at or past deferredFloor: the removals and folder finishes
        // held back by that floor have been carried out by now.
        if (!fullState.empty())
            saveIterationState(document, fullState, cachePath);
        else if (iterator && iterator->incremental() && !iterator->rescanRequired() && lastPosition)
            saveIterationState(document, iterator->serialize(lastPosition), cachePath);
    }
    report(state, source, nullptr, 100.0);
}

}  // namespace KT::backup
