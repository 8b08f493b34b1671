// The fragmentation tasks of HFS+ volumes, through velmorad and vldefrag:
//
//   VLDefragTask     defragments a volume ("startDefragment:"), or with
//                    compactOnly gathers its free space
//   VLFragInfoTask   measures how fragmented a volume is ("startBitmapLoad:"
//                    with "fragInfo"), says so in a message, and hands the
//                    figures, the allocation bitmap and the fragmented files
//                    to handlers
//
//   auto info = VLFragInfoTask::taskWithMedia(volume);
//   info->setFileHandler([](const VLFragmentedFile& f) { list.add(f); });
//   info->setScale(1);
//   controller->addTaskAndRunNext(info);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tasks/task.h"

inline constexpr char VLDefragmentToolID[] = "F3123E33-FD3C-4232-8E22-D67A9E507E05";

// One fragmented file: its block ranges (start, length), divided by the
// scale of the request.
struct VLFragmentedFile {
    std::string path;
    std::string displayName;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blockRanges;
    std::uint64_t size = 0;
    std::size_t numberOfFragments() const { return blockRanges.size(); }
};

class VLDefragTask : public VLTask {
public:
    // A task for an HFS+ volume; null otherwise.
    static std::shared_ptr<VLDefragTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLDefragTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLDefragmentToolID; }
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string statusDescription() const override;
    std::string progressDescription() const override;

    bool compactOnly() const { return compactOnly_; }
    void setCompactOnly(bool compact) { compactOnly_ = compact; }

protected:
    friend class VLTask;
    explicit VLDefragTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    bool compactOnly_ = false;
    std::string progressMessage_;
};

class VLFragInfoTask : public VLTask {
public:
    using InfoHandler = std::function<void(double percentage, double totalLevel)>;
    using BitmapHandler = std::function<void(const ns::Data& bitmap, std::uint32_t metadataZoneEnd)>;
    using FileHandler = std::function<void(const VLFragmentedFile& file)>;

    // A task when the Defragment tool may run on the media; null otherwise.
    static std::shared_ptr<VLFragInfoTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLFragInfoTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLDefragmentToolID; }
    bool start() override;
    // Kills the command: the bitmap load is read-only.
    void stop() override;
    void progressReport(const ns::Dict& report) override;
    std::string progressDescription() const override;
    std::string intentDescription() const override;

    // "The used space on <volume> is <p> fragmented (<l> of total space)."
    // with the longer explanation, and without it.
    std::string warningMsg(double percentage, double totalLevel) const;
    std::string briefWarningMsg(double percentage, double totalLevel) const;
    // The same texts for a volume of the given name.
    static std::string warningText(const std::string& volumeName, double percentage, double totalLevel);
    static std::string briefWarningText(const std::string& volumeName, double percentage, double totalLevel);
    // The share of the whole volume that fragmented blocks take (percent):
    // fragBlocks against the file system's block count, or the device's
    // size in 4096-byte blocks when that is unknown; 0 for a volume of no
    // known size.
    static double totalFragmentationLevel(KTMedia& volume, std::uint64_t fragBlocks);
    // The level of a fragmentation report: 3 when the volume is at least
    // half full (and not full) and its used space at least threshold
    // percent fragmented, else 2.
    static int warningLevel(double percentage, std::uint64_t used, std::uint64_t size, double threshold);
    bool supportsMockError() const override { return true; }
    void mockError() override;
    // The request of the fragmentation figures of a volume.
    static ns::Dict fragInfoRequest(KTMedia& volume, bool noFragFiles, std::int32_t scale);
    // Posts a made-up fragmentation warning for task's volume (mockError).
    static void postMockWarning(VLTask& task, const std::string& volumeName);

    // Sent as "noFragFiles" as it is: with false velmorad lists the files.
    bool wantsFileInfo() const { return wantsFileInfo_; }
    void setWantsFileInfo(bool wants) { wantsFileInfo_ = wants; }
    // The bitmap size asked of velmorad and the divisor of file extents.
    std::int32_t scale() const { return scale_; }
    void setScale(std::int32_t scale) { scale_ = scale; }
    void setInfoHandler(InfoHandler handler) { infoHandler_ = std::move(handler); }
    void setBitmapHandler(BitmapHandler handler) { bitmapHandler_ = std::move(handler); }
    void setFileHandler(FileHandler handler) { fileHandler_ = std::move(handler); }

protected:
    friend class VLTask;
    explicit VLFragInfoTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    // False when the report ends here (a volume not significantly fragmented).
    bool handleFragInfo(const ns::Dict& report);

    bool wantsFileInfo_ = false;
    std::int32_t scale_ = 0;
    InfoHandler infoHandler_;
    BitmapHandler bitmapHandler_;
    FileHandler fileHandler_;
};
