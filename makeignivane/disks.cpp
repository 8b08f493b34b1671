#include "makeignivane/disks.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <stdexcept>

namespace mkiv {

namespace {

using tree = boost::property_tree::ptree;

[[noreturn]] void throw_runtime_error(int number)
{
    throw std::runtime_error("DisksParser(" + std::to_string(number) + ")");
}

// The numbers of one dictionary level's checks: a key at a key position,
// an element after the key.
struct level_checks {
    int key, value;
};

// Walks a dictionary's key/value pairs and hands each to `on`.
template <typename F>
void each_pair(const tree& dict, level_checks checks, F on)
{
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        if (it->first != "key") throw_runtime_error(checks.key);
        const std::string& key = it->second.data();
        if (++it == dict.end()) throw_runtime_error(checks.value);
        on(key, it->first, it->second);
    }
}

void expect(const std::string& element, const char* name, int number)
{
    if (element != name) throw_runtime_error(number);
}

std::uint64_t integer_of(const tree& value)
{
    return value.get_value<std::uint64_t>();
}

// The dictionaries of an array, each read by `read`.
template <typename T, typename F>
std::vector<T> dicts_of(const tree& array, int number, F read)
{
    std::vector<T> out;
    for (const auto& [name, child] : array) {
        expect(name, "dict", number);
        out.push_back(read(child));
    }
    return out;
}

Disk::Partition read_partition(const tree& dict)
{
    Disk::Partition p;
    each_pair(dict, {18, 23}, [&](const std::string& key, const std::string& element, const tree& value) {
        if (key == "DeviceIdentifier") {
            expect(element, "string", 27);
            p.setDeviceIdentifier(value.data());
        } else if (key == "Size") {
            expect(element, "integer", 32);
            p.setSize(integer_of(value));
        } else if (key == "VolumeName") {
            expect(element, "string", 37);
            p.setVolumeName(value.data());
        } else if (key == "MountPoint") {
            expect(element, "string", 42);
            p.setMountPoint(value.data());
        }
    });
    return p;
}

Disk::APFSPhysicalStore read_store(const tree& dict)
{
    Disk::APFSPhysicalStore s;
    each_pair(dict, {56, 61}, [&](const std::string& key, const std::string& element, const tree& value) {
        if (key == "DeviceIdentifier") {
            expect(element, "string", 65);
            s.setDeviceIdentifier(value.data());
        }
    });
    return s;
}

Disk::APFSVolume read_volume(const tree& dict)
{
    Disk::APFSVolume v;
    each_pair(dict, {79, 84}, [&](const std::string& key, const std::string& element, const tree& value) {
        if (key == "DeviceIdentifier") {
            expect(element, "string", 88);
            v.setDeviceIdentifier(value.data());
        } else if (key == "VolumeName") {
            expect(element, "string", 93);
            v.setVolumeName(value.data());
        } else if (key == "MountPoint") {
            expect(element, "string", 98);
            v.setMountPoint(value.data());
        }
    });
    return v;
}

Disk read_disk(const tree& dict)
{
    Disk d;
    each_pair(dict, {112, 117}, [&](const std::string& key, const std::string& element, const tree& value) {
        if (key == "DeviceIdentifier") {
            expect(element, "string", 121);
            d.setDeviceIdentifier(value.data());
        } else if (key == "Size") {
            expect(element, "integer", 126);
            d.setSize(integer_of(value));
        } else if (key == "Partitions") {
            expect(element, "array", 131);
            d.setPartitions(dicts_of<Disk::Partition>(value, 136, read_partition));
        } else if (key == "APFSPhysicalStores") {
            expect(element, "array", 144);
            d.setApfsPhysicalStores(dicts_of<Disk::APFSPhysicalStore>(value, 149, read_store));
        } else if (key == "APFSVolumes") {
            expect(element, "array", 157);
            d.setApfsVolumes(dicts_of<Disk::APFSVolume>(value, 162, read_volume));
        }
    });
    return d;
}

} // namespace

std::vector<Disk> disks_parse_diskutil_stdout(const std::string& text)
{
    tree root;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, root);
    const tree& top = root.get_child("plist.dict");
    std::vector<Disk> disks;
    each_pair(top, {185, 190}, [&](const std::string& key, const std::string& element, const tree& value) {
        if (key != "AllDisksAndPartitions") return;
        expect(element, "array", 194);
        for (auto& d : dicts_of<Disk>(value, 198, read_disk)) disks.push_back(std::move(d));
    });
    return disks;
}

} // namespace mkiv
