/*
 * Walks a folder tree of the catalog and adds the non-empty forks of its files to a set in a
 * repeatable order. The visitor's callbacks run while one folder is iterated: files go straight
 * into the set, subfolder IDs into `found`. After the folder is done, `found` moves to the front
 * of the queue that drives the loop.
 */
#include "vldefrag/HFSPlus/hfsplus_application_profile.h"

#include <deque>
#include <set>

namespace vldefrag {

profile_result HFSPlusApplicationProfile::initWithVolume(HFSPlusVolume& owner, HFSPlusFileForkSet& forks,
                                                         VLDefragError* error)
{
    HFSPlusCatalogRecord record;
    if (!owner.catalog().copyRecord(&record, kApplicationsPath, error)) return profile_result::failed;
    // A lookup that succeeds without yielding a folder is no error, so a plain file at that path
    // also gives `none`.
    if (record.type != kFolderRecord) return profile_result::none;

    const VLDefragError inconsistent = make_error("Catalog file is inconsistent.");
    std::set<std::uint32_t> visited;
    std::deque<std::uint32_t> queue{record.folder.folderID};
    HFSPlusCatalog::FolderDelegate visitor;
    std::deque<std::uint32_t> found;
    visitor.iterateFolderFile = [&](const std::uint8_t* data, std::size_t size, const std::uint8_t*, std::size_t,
                                    VLDefragError* e) {
        HFSPlusCatalogFile file;
        if (!HFSPlusCatalogFileToHost(data, size, &file)) return fail(e, inconsistent);
        if (file.dataFork.logicalSize != 0) forks.add(file.fileID, kDataFork);
        if (file.resourceFork.logicalSize != 0) forks.add(file.fileID, kResourceFork);
        return true;
    };
    visitor.iterateFolderFolder = [&](const std::uint8_t* data, std::size_t size, const std::uint8_t*, std::size_t,
                                      VLDefragError* e) {
        HFSPlusCatalogFolder folder;
        if (!HFSPlusCatalogFolderToHost(data, size, &folder)) return fail(e, inconsistent);
        found.push_back(folder.folderID);
        return true;
    };
    // If the top folder holds A and B, and A holds C, the order is top, A, C, B.
    while (!queue.empty()) {
        const std::uint32_t folder = queue.front();
        queue.pop_front();
        // A folder reached twice means the catalog's folders form a loop:
        // going on would never end.
        if (!visited.insert(folder).second) return fail(error, inconsistent), profile_result::failed;
        // The callback appends to this list by reference, so the last folder's children must go
        // first.
        found.clear();
        VLDefragError failure;
        if (!owner.catalog().iterateFolderID(folder, visitor, &failure)) {
            // An iteration that fails without a description is reported as an inconsistent
            // catalog, so the caller does not get an empty message.
            fail(error, failure.description().empty() ? inconsistent : failure);
            return profile_result::failed;
        }
        // The subfolders go before the folders still waiting: depth first.
        queue.insert(queue.begin(), found.begin(), found.end());
    }
    return profile_result::built;
}

} // namespace vldefrag
