// velmorad's side of a conversation with vldefrag, the HFS+ defragmenter:
// one session runs one vldefrag on one device (through a Command on a
// pseudo-terminal), waits for its "READY", writes one command and turns the
// tool's reply lines into dictionaries that a callback receives one by one
// and then a null at the end. A command given while the tool still runs is
// written at once. Everything happens on the main run loop.
//
//   auto stop = VLDefragSession::startDefragment(params, [](const ns::Dict* d) {
//       if (d) report(*d);
//       return false;  // true asks the job to stop
//   });
//
// The two jobs: defragmentation or free-space compaction (block moves,
// contiguous ones merged), and the allocation map with the fragmentation
// summary and the fragmented files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/command/command.h"
#include "platform/foundation/value.h"

// Merges contiguous block moves into one report of at most 2047 blocks.
class VLDefragMoveMerger {
public:
    // Takes a move; answers the pending move it displaced, to be reported.
    std::optional<ns::Dict> add(std::uint32_t time, std::int64_t from, std::int64_t to, std::int64_t nblocks,
                                std::int64_t max);
    // The pending move, if any, which is cleared.
    std::optional<ns::Dict> flush();

private:
    std::optional<ns::Dict> pending_;
};

// One line of a SCAN: 1 a file record (in results), 0 the end of the
// scan, -1 anything else or an unusable record. Only full-path records
// ("/" names, relative to the volume's root) give an "fspath".
int VLDefragFileScanLine(const std::string& line, const ns::Dict& state, ns::Dict& results);

// Appends the bytes of hexadecimal text (two digits a byte; any other
// character counts as 0; a last odd digit is ignored).
void VLAppendHexBytes(std::vector<std::uint8_t>& bytes, std::string_view hex);

class VLDefragSession : public std::enable_shared_from_this<VLDefragSession> {
public:
    using Progress = std::function<bool(const ns::Dict*)>;
    using LineHandler = std::function<void(const std::string*)>;

    // device: the block device's path (a node the disk table knows).
    static std::shared_ptr<VLDefragSession> withDevice(const std::string& device);

    // The jobs of the daemon's "defrag" and "bitmapLoad" workers. params
    // hold "compact"; or "size", "fragInfo", "noFragFiles", "lowpri". The
    // answer stops the job (SIGINT to the tool) while it runs.
    static std::function<void()> startDefragment(const std::string& device, const ns::Dict& params, Progress progress);
    static std::function<void()> startBitmapLoad(const std::string& device, const ns::Dict& params, Progress progress);

    void setLowPriority(bool low) { lowPriority_ = low; }
    void setStringsFile(const std::string& path) { strings_ = path; }
    const ns::Dict& state() const { return state_; }

    void defrag(bool compactOnly, Progress progress);
    void getFragInfo(bool scanFiles, Progress progress);
    void getBitmap(int scale, Progress progress);

    // The argument vector of a run: the tool, "-s" strings, "--safe-boot"
    // on a minimal system, then the given arguments that are not empty.
    std::vector<std::string> arguments(const std::vector<std::string>& more) const;
    void terminate();
    bool running() const { return tool_ != nullptr; }
    // Runs `then` once the tool has exited (at once when none runs): until
    // then it may still hold the device open exclusively.
    void afterToolExit(std::function<void()> then);

private:
    explicit VLDefragSession(std::string device) : device_(std::move(device)) {}
    // Starts the tool, or hands "READY" to the handler when it runs.
    void run(const std::vector<std::string>& args);
    void write(const std::string& text);
    std::uint64_t addOutputHandler(LineHandler handler);
    void removeOutputHandler(std::uint64_t id);
    void dispatch(const std::string* line);
    // The end of a command: the handler goes, then the last dictionary (if
    // any) and the null reach the callback.
    void endRun(std::uint64_t id, const Progress& progress, const std::optional<ns::Dict>& last = std::nullopt);
    void preflight();

    std::string device_;
    std::string strings_;
    bool lowPriority_ = false;
    ns::Dict state_;
    CommandRef tool_;
    LineHandler handler_;
    std::uint64_t handlerID_ = 0;
    std::vector<std::function<void()>> exitWaiters_;
};
