// The base of every command task and the four reading tasks.
//
// A task runs its body on a thread of its own and writes its lines on
// standard output: "NAME,START", its records, "NAME,PROGRESS,n" no more
// often than the progress interval, "NAME,ERROR,text" when it failed for
// another reason than being told to stop, and "NAME,DONE" last. Record
// lines are written whole under the output stream's lock, so the lines of
// tasks running at once never cut into each other.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/defrag_error.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vldefrag {

class defrag_task {
public:
    defrag_task(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments, double interval);
    virtual ~defrag_task();
    defrag_task(const defrag_task&) = delete;
    defrag_task& operator=(const defrag_task&) = delete;

    const std::string& name() const { return name_; }
    // Runs the body on a new thread; `ended` is called on that thread when
    // the body has returned.
    void start(std::function<void(defrag_task*)> ended);
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }
    void join();

    // The body, on the task's thread (public for tests that run it on
    // their own thread).
    virtual void run() = 0;

protected:
    void report_start();
    void update_progress(int value);
    void report_error(const VLDefragError* error);
    void report_done();
    // A moved piece: in verbose mode the line "NAME,PROGRESS,percent,source,
    // destination,count,allocated" (unflushed), else the percentage when it
    // changed.
    void report_moved(bool verbose, std::uint64_t done, std::uint64_t total, std::uint32_t source,
                      std::uint32_t destination, std::uint32_t count, std::uint32_t allocated);

    HFSPlusVolume* volume_;
    std::string name_;
    std::vector<std::string> arguments_;
    std::atomic<bool> aborted_{false};

private:
    double interval_;
    std::mutex lock_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point reported_;
    int progress_ = -1;
    int moved_percentage_ = -1;
    bool running_ = false;
    std::thread thread_;
};

// "SCAN [-f|--full-paths] [--frag-only]": every file with its extents.
class scan_task : public defrag_task, private HFSPlusCatalogFileScanner {
public:
    scan_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    void scanCatalogFilesWillStart() override;
    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key, std::size_t key_size,
                   VLDefragError* error) override;
    void scanCatalogFilesDidFinish() override;

    bool full_paths_ = false;
    bool frag_only_ = false;
    double file_count_ = 0;
    double file_index_ = 0;
    int progress_value_ = 0;
    std::uint32_t last_parent_id_ = 0;
    std::string last_parent_path_;
};

// "MAP -i CNID | -p PATH ...": single catalog entries.
class map_task : public defrag_task {
public:
    map_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    bool map_record(const HFSPlusCatalogRecord& record, VLDefragError* error);
};

// "FRAGINFO": fragmented and counted blocks of every fork.
class fraginfo_task : public defrag_task, private HFSPlusCatalogFileScanner {
public:
    fraginfo_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // Counted blocks of an extent: its blocks from `start_block` on.
    static std::uint32_t counted_blocks(const HFSPlusExtentDescriptor& e, std::uint32_t start_block);
    // The percentage of fragmented among counted blocks, 0 when none count.
    static std::uint32_t percentage(std::uint32_t fragmented, std::uint32_t total);

private:
    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key, std::size_t key_size,
                   VLDefragError* error) override;
    bool count_fork(std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork, VLDefragError* error);

    std::uint32_t start_block_ = 0;
    std::uint32_t total_blocks_ = 0;
    std::uint32_t fragmented_blocks_ = 0;
};

// "BITMAP [-m] SCALE": the allocation bitmap, one bit per SCALE blocks.
class bitmap_task : public defrag_task {
public:
    bitmap_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    bool write_scaled_bitmap(std::uint32_t scale, VLDefragError* error);
    bool mask_metadata_ = false;
};

// Writes one whole line under the output stream's lock.
void write_line(const std::string& line, bool flush);

} // namespace vldefrag
