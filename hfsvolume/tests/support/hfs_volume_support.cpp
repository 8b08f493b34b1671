#include "hfsvolume/tests/support/hfs_volume_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace hfs_volume_test {

opened_volume::opened_volume(const std::string& path, int flags)
{
    fd_ = hfs_open_device(path.c_str(), flags);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    result_ = hfs_volume_open(fd_, &volume_, &mdb_);
}

opened_volume::~opened_volume()
{
    hfs_volume_free(volume_);
    if (fd_ >= 0) ::close(fd_);
}

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t o)
{
    return std::uint32_t{b[o]} << 24 | std::uint32_t{b[o + 1]} << 16 | std::uint32_t{b[o + 2]} << 8 | b[o + 3];
}

void put_be16(std::vector<std::uint8_t>& b, std::size_t o, std::uint16_t v)
{
    b[o] = static_cast<std::uint8_t>(v >> 8);
    b[o + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::vector<std::uint8_t>& b, std::size_t o, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::vector<std::uint8_t>& b, std::size_t o, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) b[o + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
}

std::string make_xorriso_volume(const hfs_test::scratch_dir& dir, const std::string& volume_name, std::string* why,
                                const std::vector<std::string>& files)
{
    std::string tree = dir.file("tree");
    ::mkdir(tree.c_str(), 0755);
    hfs_test::make_random_image(dir, "tree/data.bin", 5000);
    for (const std::string& name : files) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            ::mkdir((tree + "/" + name.substr(0, slash)).c_str(), 0755);
        write_file(tree + "/" + name, std::vector<std::uint8_t>(name.begin(), name.end()));
    }
    std::string iso = dir.file("x.iso");
    // The names are UTF-8 whatever the caller's locale: xorriso reads them in
    // the locale's character set, and under C it turns every byte beyond
    // ASCII into "_".
    hfs_test::run_result made = hfs_test::run(
        {"xorriso", "-as", "mkisofs", "-input-charset", "utf-8", "-hfsplus", "-V", volume_name, "-o", iso, tree});
    if (made.status != 0) {
        *why = "xorriso -hfsplus failed: " + made.err;
        return "";
    }
    hfs_test::run_result map = hfs_test::run({"mmls", "-t", "mac", iso});
    std::istringstream lines(map.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Apple_HFS") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string slot, number, start, end, length;
        fields >> slot >> number >> start >> end >> length;
        std::uint64_t first = std::stoull(start);
        std::uint64_t count = std::stoull(length);
        std::vector<std::uint8_t> bytes = hfs_test::read_bytes(iso, first * 512, count * 512);
        std::string out = dir.file("xorriso-hfs.img");
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            *why = "cannot write " + out;
            if (fd >= 0) ::close(fd);
            return "";
        }
        ::close(fd);
        return out;
    }
    *why = "mmls found no Apple_HFS partition: " + map.out + map.err;
    return "";
}

namespace {

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

} // namespace

std::string make_wrapped_image(const hfs_test::scratch_dir& dir, const std::string& embedded)
{
    const std::uint64_t inner = file_size(embedded);
    std::vector<std::uint8_t> bytes(kWrapperEmbedOffset + inner + 4096, 0);
    std::vector<std::uint8_t> volume = hfs_test::read_bytes(embedded, 0, inner);
    std::copy(volume.begin(), volume.end(), bytes.begin() + kWrapperEmbedOffset);
    const std::size_t m = 1024;
    put_be16(bytes, m + 0, 0x4244);                                   // drSigWord "BD"
    put_be16(bytes, m + 18, static_cast<std::uint16_t>(inner / 4096 + 4));  // drNmAlBlks
    put_be32(bytes, m + 20, 4096);                                    // drAlBlkSiz
    put_be16(bytes, m + 28, 16);                                      // drAlBlSt
    put_be16(bytes, m + 124, 0x482B);                                 // drEmbedSigWord "H+"
    put_be16(bytes, m + 126, 3);                                      // drEmbedExtent.startBlock
    put_be16(bytes, m + 128, static_cast<std::uint16_t>(inner / 4096));  // drEmbedExtent.blockCount
    std::string path = dir.file("wrapped.img");
    write_file(path, bytes);
    return path;
}

std::string make_plain_hfs_image(const hfs_test::scratch_dir& dir, const plain_hfs_values& v)
{
    std::vector<std::uint8_t> bytes(64 * 1024, 0);
    const std::size_t m = 1024;
    put_be16(bytes, m + 0, 0x4244);
    put_be32(bytes, m + 2, v.create_date);
    put_be32(bytes, m + 6, v.modify_date);
    put_be16(bytes, m + 10, v.attributes);
    put_be16(bytes, m + 18, v.allocation_blocks);
    put_be32(bytes, m + 20, v.block_size);
    put_be16(bytes, m + 28, 8);
    put_be32(bytes, m + 30, v.next_catalog_id);
    put_be16(bytes, m + 34, v.free_blocks);
    put_be32(bytes, m + 70, v.write_count);
    put_be32(bytes, m + 84, v.file_count);
    put_be32(bytes, m + 88, v.folder_count);
    std::string path = dir.file("plain-hfs.img");
    write_file(path, bytes);
    return path;
}

std::string icat(const std::string& image, int inode)
{
    hfs_test::run_result r = hfs_test::run({"icat", image, std::to_string(inode)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::uint32_t istat_last_block(const std::string& image, const std::string& inode)
{
    hfs_test::run_result r = hfs_test::run({"istat", image, inode});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t at = r.out.find("Data Fork Blocks:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "istat lists no data fork blocks: " << r.out;
        return 0;
    }
    // Runs like "228-252" or single numbers, up to the next blank line.
    std::size_t end = r.out.find("\n\n", at);
    std::string list = r.out.substr(at + 17, end == std::string::npos ? std::string::npos : end - at - 17);
    std::uint32_t last = 0;
    std::string number;
    for (char c : list + " ") {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            number.push_back(c);
        } else if (!number.empty()) {
            last = std::max<std::uint32_t>(last, static_cast<std::uint32_t>(std::stoul(number)));
            number.clear();
        }
    }
    return last;
}

std::vector<std::uint8_t> file_bytes(const std::string& path)
{
    return hfs_test::read_bytes(path, 0, file_size(path));
}

} // namespace hfs_volume_test
