// The disk layout as the diskutil tool lists it ("diskutil list -plist"):
// physical disks with their partitions, and container disks with the
// partitions that hold them (stores) and their volumes.
//
//     std::vector<Disk> disks = mkiv::disks_parse_diskutil_stdout(text);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkiv {

class Disk {
public:
    class Partition {
    public:
        const std::string& deviceIdentifier() const { return deviceIdentifier_; }
        const std::string& volumeName() const { return volumeName_; }
        const std::string& mountPoint() const { return mountPoint_; }
        std::uint64_t size() const { return size_; }
        void setDeviceIdentifier(const std::string& v) { deviceIdentifier_ = v; }
        void setVolumeName(const std::string& v) { volumeName_ = v; }
        void setMountPoint(const std::string& v) { mountPoint_ = v; }
        void setSize(std::uint64_t v) { size_ = v; }

    private:
        std::string deviceIdentifier_, volumeName_, mountPoint_;
        std::uint64_t size_ = 0;
    };
    class APFSPhysicalStore {
    public:
        const std::string& deviceIdentifier() const { return deviceIdentifier_; }
        void setDeviceIdentifier(const std::string& v) { deviceIdentifier_ = v; }

    private:
        std::string deviceIdentifier_;
    };
    class APFSVolume {
    public:
        const std::string& deviceIdentifier() const { return deviceIdentifier_; }
        const std::string& volumeName() const { return volumeName_; }
        const std::string& mountPoint() const { return mountPoint_; }
        void setDeviceIdentifier(const std::string& v) { deviceIdentifier_ = v; }
        void setVolumeName(const std::string& v) { volumeName_ = v; }
        void setMountPoint(const std::string& v) { mountPoint_ = v; }

    private:
        std::string deviceIdentifier_, volumeName_, mountPoint_;
    };

    const std::string& deviceIdentifier() const { return deviceIdentifier_; }
    std::uint64_t size() const { return size_; }
    const std::vector<Partition>& partitions() const { return partitions_; }
    const std::vector<APFSPhysicalStore>& apfsPhysicalStores() const { return stores_; }
    const std::vector<APFSVolume>& apfsVolumes() const { return volumes_; }
    void setDeviceIdentifier(const std::string& v) { deviceIdentifier_ = v; }
    void setSize(std::uint64_t v) { size_ = v; }
    void setPartitions(const std::vector<Partition>& v) { partitions_ = v; }
    void setApfsPhysicalStores(const std::vector<APFSPhysicalStore>& v) { stores_ = v; }
    void setApfsVolumes(const std::vector<APFSVolume>& v) { volumes_ = v; }

private:
    std::string deviceIdentifier_;
    std::uint64_t size_ = 0;
    std::vector<Partition> partitions_;
    std::vector<APFSPhysicalStore> stores_;
    std::vector<APFSVolume> volumes_;
};

// The disks of the property list in its order. A structural fault raises
// std::runtime_error "DisksParser(<n>)", n telling which check failed;
// malformed XML, a missing top-level dictionary and a size that is not a
// number raise the XML reader's own errors.
std::vector<Disk> disks_parse_diskutil_stdout(const std::string& text);

} // namespace mkiv
