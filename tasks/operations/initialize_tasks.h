// Tasks that erase media: VLInitializeTask erases a whole disk and lays down
// a new partition scheme with the volumes of a disk template, in one daemon
// command ("startInitializeDisk:"); VLInitializeVolumeTask formats one
// volume in place ("volumeInit:", a synchronous request sent off the main
// thread); VLInitializeMediaTask picks the right one for a media, keeping
// its present layout.
//
//   auto task = VLInitializeTask::initializeMedia(disk, 2, kKTMediaFSTypeHFSPlusJ, "Data");
//   if (task) controller->addTaskAndRunNext(task);
//
// Partition schemes ("table_type"): 1 Apple partition map, 2 GUID, 3 MBR,
// 4 GUID with a hybrid MBR. A disk template is an ordered array of entries
// {"type", optional "name", optional "size" in bytes, "volumes" for an APFS
// container}; only one entry may lack "size" (it takes the rest).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/fs_types.h"
#include "tasks/task.h"

inline constexpr char VLRecoveryPartitionType[] = "%426F6F74-0000-11AA-AA11-00306543ECAC%";
inline constexpr char VLBasicDataPartitionType[] = "%EBD0A0A2-B9E5-4433-87C0-68B6B72699C7%";
inline constexpr char VLAPFSContainerPartitionType[] = "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%";
inline constexpr char VLDefaultVolumeName[] = "Velmora";
// The file-system type that stands for "the default file system".
inline constexpr KTMediaFSType VLDefaultFileSystemType = 0x7FFFFFFF;

// Whether this system can make APFS volumes.
class VLFilesystemSupportPolicy {
public:
    virtual ~VLFilesystemSupportPolicy() = default;
    virtual bool apfsSupported() const = 0;
};

// The default: APFS is supported when the daemon's APFS formatter can run
// (mkapfs is installed).
class VLDefaultFilesystemPolicy : public VLFilesystemSupportPolicy {
public:
    bool apfsSupported() const override;
};

// What a template builder may ask of its caller; both answers optional.
class VLInitializeTaskDelegate {
public:
    virtual ~VLInitializeTaskDelegate() = default;
    // The name of the new volume that replaces media; nullopt: the media's own.
    virtual std::optional<std::string> volumeNameForMedia(const std::shared_ptr<KTMedia>&) { return std::nullopt; }
    // Whether the new APFS volume that replaces media is mounted; nullopt: yes.
    virtual std::optional<bool> shouldVolumeBeMounted(const std::shared_ptr<KTMedia>&) { return std::nullopt; }
};

class VLInitializeTask : public VLTask {
public:
    // The process's file-system policy; null installs a new default.
    static std::shared_ptr<VLFilesystemSupportPolicy> filesystemPolicy();
    static void setFilesystemPolicy(std::shared_ptr<VLFilesystemSupportPolicy> policy);

    // Scheme 2, no template: velmorad lays out one journaled HFS+ volume.
    static std::shared_ptr<VLInitializeTask> initWithMedia(std::shared_ptr<KTMedia> disk);
    static std::shared_ptr<VLInitializeTask> initWithMedia(std::shared_ptr<KTMedia> disk, std::int32_t scheme,
                                                           std::optional<ns::Array> diskTemplate);
    // One volume of fsType filling the disk; scheme 4 is written as 2. Null
    // for a type with no format here (or APFS without policy support): the
    // daemon is never handed an entry without a type.
    static std::shared_ptr<VLInitializeTask> initializeMedia(std::shared_ptr<KTMedia> disk, std::int32_t scheme,
                                                             KTMediaFSType fsType,
                                                             const std::optional<std::string>& name);
    static std::shared_ptr<VLInitializeTask> initializeMedia(std::shared_ptr<KTMedia> disk, std::int32_t scheme,
                                                             const std::optional<std::string>& name);
    // GUID scheme with one empty APFS container filling the disk.
    static std::shared_ptr<VLInitializeTask> initializeMediaWithEmptyAPFSContainer(std::shared_ptr<KTMedia> disk);
    // The disk re-created with the layout of volumes; null without a template.
    static std::shared_ptr<VLInitializeTask> initializeMedia(std::shared_ptr<KTMedia> disk, std::int32_t scheme,
                                                             const std::vector<std::shared_ptr<KTMedia>>& volumes,
                                                             VLInitializeTaskDelegate* delegate = nullptr);
    // The template for volumes, or nullopt (a volume with no format here, a
    // second APFS container, APFS without support, nothing to lay out).
    static std::optional<ns::Array> initializeDiskTemplate(std::uint32_t blockSize, std::int32_t scheme,
                                                           const std::vector<std::shared_ptr<KTMedia>>& volumes,
                                                           VLInitializeTaskDelegate* delegate);

    std::string className() const override { return "VLInitializeTask"; }
    bool start() override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string statusDescription() const override;
    std::string progressDescription() const override;

    std::int32_t scheme() const { return scheme_; }
    const std::optional<ns::Array>& diskTemplate() const { return template_; }

protected:
    friend class VLTask;
    explicit VLInitializeTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    std::int32_t scheme_ = 2;
    std::optional<ns::Array> template_;
};

class VLInitializeVolumeTask : public VLTask {
public:
    // Format 4 (journaled HFS+) named "Velmora".
    static std::shared_ptr<VLInitializeVolumeTask> initWithMedia(std::shared_ptr<KTMedia> volume);
    // An empty name becomes "Untitled".
    static std::shared_ptr<VLInitializeVolumeTask> initWithMedia(std::shared_ptr<KTMedia> volume,
                                                                 KTMediaFSType format, const std::string& name);
    // The same after validateFormatType (which may throw).
    static std::shared_ptr<VLInitializeVolumeTask> initializeMedia(std::shared_ptr<KTMedia> volume,
                                                                   KTMediaFSType fsType, const std::string& name);
    // type when it is one the initialize tasks format; std::invalid_argument
    // ("Unknown volume format type.") otherwise.
    static KTMediaFSType validateFormatType(KTMediaFSType type);

    // Why a proposed volume name is refused, with a name that would pass.
    struct NameRefusal {
        int code = 0; // 22 invalid characters, 45 not encodable, 63 too long or lower case
        std::string message;
        std::string suggestedName;
    };
    // nullopt when name suits a volume of fsType.
    static std::optional<NameRefusal> validateProposedVolumeName(const std::string& name, KTMediaFSType fsType);

    std::string className() const override { return "VLInitializeVolumeTask"; }
    bool start() override;
    void stop() override {} // the formatter always runs to its end
    std::string statusDescription() const override;
    std::string progressDescription() const override;

    KTMediaFSType format() const { return format_; }
    const std::string& volumeName() const { return name_; }

protected:
    friend class VLTask;
    explicit VLInitializeVolumeTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    KTMediaFSType format_ = kKTMediaFSTypeHFSPlusJ;
    std::string name_ = VLDefaultVolumeName;
};

class VLInitializeMediaTask {
public:
    // The task that erases media keeping its layout, or null.
    static std::shared_ptr<VLTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
};
