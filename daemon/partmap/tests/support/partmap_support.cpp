#include "partmap_support.h"

#include "base/run_tool.h"
#include "daemon/partmap/gpt.h"
#include "daemon/runner/trace_text.h"
#include "tlg_file.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace pmtest {

namespace fs = std::filesystem;

scratch::scratch() {
    static std::atomic<int> serial{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "support";
    for (char& c : name)
        if (c == '/')
            c = '_';
    dir_ = fs::temp_directory_path() /
           ("partmap_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

scratch::~scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string make_image(const std::string& path, std::uint64_t bytes) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, bytes);
    return path;
}

namespace {

// Made fixtures, removed when the test program ends.
struct fixture_cache {
    fs::path dir;
    std::map<std::string, std::string> made;
    fixture_cache() {
        dir = fs::temp_directory_path() / ("partmap_fixtures_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~fixture_cache() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

std::string sgdisk_fixture(const std::string& path, std::uint64_t bytes, const std::vector<std::string>& args) {
    static fixture_cache cache;
    std::string key = std::to_string(bytes);
    for (const auto& a : args)
        key += '\x1f' + a;
    auto it = cache.made.find(key);
    if (it == cache.made.end()) {
        const std::string made = (cache.dir / ("f" + std::to_string(cache.made.size()) + ".img")).string();
        make_image(made, bytes);
        std::vector<std::string> argv = {"/usr/sbin/sgdisk", "-o"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(made);
        run_ok(argv);
        it = cache.made.emplace(key, made).first;
    }
    fs::copy_file(it->second, path, fs::copy_options::overwrite_existing);
    return path;
}

tool_run run(const std::vector<std::string>& argv, const std::string& input) {
    tool_run r;
    if (argv.empty())
        return r;
    ns::Data out, err;
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const auto result = KT::run_tool(argv[0], args, ns::Data(std::string_view(input)), &out, &err);
    if (!result.ran())
        return r;
    r.status = result.end == KT::tool_end::exited ? result.status : -1;
    r.out = std::string(out.view());
    r.err = std::string(err.view());
    return r;
}

std::string run_ok(const std::vector<std::string>& argv, const std::string& input) {
    tool_run r = run(argv, input);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error(line + "failed (" + std::to_string(r.status) + "): " + r.out + r.err);
    }
    return r.out;
}

bool tool_exists(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

std::string sha256(const std::string& file) {
    const std::string out = run_ok({"/usr/bin/sha256sum", file});
    return out.substr(0, out.find(' '));
}

std::vector<std::uint8_t> read_bytes(const std::string& file, std::uint64_t offset, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> out(count);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

void write_bytes(const std::string& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace

sg_table sgdisk_read(const std::string& image) {
    sg_table t;
    const std::string p = run_ok({"/usr/sbin/sgdisk", "-p", image});
    std::smatch m;
    static const std::regex disk_re(R"(: (\d+) sectors)");
    static const std::regex ss_re(R"(Sector size \(logical(?:/physical)?\): (\d+))");
    static const std::regex entries_re(R"(holds up to (\d+) entries)");
    static const std::regex table_re(R"(table begins at sector (\d+) and ends at sector (\d+))");
    static const std::regex usable_re(R"(First usable sector is (\d+), last usable sector is (\d+))");
    static const std::regex row_re(R"(^\s+(\d+)\s+(\d+)\s+(\d+)\s+)");
    bool in_rows = false;
    for (const auto& line : lines_of(p)) {
        if (std::regex_search(line, m, disk_re) && t.sectors == 0)
            t.sectors = std::stoll(m[1]);
        if (std::regex_search(line, m, ss_re))
            t.sector_size = static_cast<std::uint32_t>(std::stoul(m[1]));
        if (std::regex_search(line, m, entries_re))
            t.entries = static_cast<unsigned>(std::stoul(m[1]));
        if (std::regex_search(line, m, table_re)) {
            t.table_first = std::stoll(m[1]);
            t.table_last = std::stoll(m[2]);
        }
        if (std::regex_search(line, m, usable_re)) {
            t.first_usable = std::stoll(m[1]);
            t.last_usable = std::stoll(m[2]);
        }
        if (line.rfind("Number", 0) == 0) {
            in_rows = true;
            continue;
        }
        if (in_rows && std::regex_search(line, m, row_re)) {
            sg_part part;
            part.number = static_cast<unsigned>(std::stoul(m[1]));
            part.first = std::stoll(m[2]);
            part.last = std::stoll(m[3]);
            t.parts.push_back(part);
        }
    }
    static const std::regex code_re(R"(Partition GUID code: ([0-9A-Fa-f-]{36}) \((.*)\))");
    static const std::regex unique_re(R"(Partition unique GUID: ([0-9A-Fa-f-]{36}))");
    static const std::regex attr_re(R"(Attribute flags: ([0-9A-Fa-f]+))");
    static const std::regex name_re(R"(Partition name: '(.*)')");
    for (auto& part : t.parts) {
        const std::string info = run_ok({"/usr/sbin/sgdisk", "-i", std::to_string(part.number), image});
        for (const auto& line : lines_of(info)) {
            if (std::regex_search(line, m, code_re)) {
                part.type_guid = upper(m[1]);
                part.type_label = m[2];
            } else if (std::regex_search(line, m, unique_re)) {
                part.unique_guid = upper(m[1]);
            } else if (std::regex_search(line, m, attr_re)) {
                part.attributes = std::stoull(m[1], nullptr, 16);
            } else if (std::regex_search(line, m, name_re)) {
                part.name = m[1];
            }
        }
    }
    return t;
}

bool sgdisk_verify(const std::string& image, std::string* report) {
    const tool_run r = run({"/usr/sbin/sgdisk", "-v", image});
    if (report)
        *report = r.out + r.err;
    // sgdisk verifies the copy it loaded: with a damaged main or backup
    // GPT it still says "No problems found", after saying which is broken.
    const std::string all = r.out + r.err;
    for (const char* damage : {"corrupt GPT", "header: ERROR", "table: ERROR", "CRCs don't match"})
        if (all.find(damage) != std::string::npos)
            return false;
    return r.status == 0 && r.out.find("No problems found") != std::string::npos;
}

sf_table sfdisk_read(const std::string& image, bool nested_dos) {
    std::vector<std::string> argv = {"/usr/sbin/sfdisk", "--json"};
    if (nested_dos) {
        argv.push_back("--label-nested");
        argv.push_back("dos");
    }
    argv.push_back(image);
    const std::string json = run_ok(argv);
    const std::string text = run_ok(
        {"/usr/bin/jq", "-r",
         R"jq(.partitiontable | "\(.label) \(.firstlba // 0) \(.lastlba // 0) \(.sectorsize // 0)", )jq"
         R"jq(((.partitions // [])[] | "\(.start)\t\(.size)\t\(.type)\t\(.bootable // false)\t\(.uuid // "")\t\(.name // "")\t\(.node // "")"))jq"},
        json);
    sf_table t;
    auto lines = lines_of(text);
    if (lines.empty())
        return t;
    std::istringstream head(lines[0]);
    head >> t.label >> t.first_lba >> t.last_lba >> t.sector_size;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream row(lines[i]);
        while (std::getline(row, field, '\t'))
            f.push_back(field);
        f.resize(7);
        sf_part p;
        const std::size_t digits = f[6].find_last_not_of("0123456789") + 1;
        if (digits < f[6].size())
            p.number = static_cast<unsigned>(std::stoul(f[6].substr(digits)));
        p.start = std::stoll(f[0]);
        p.size = std::stoll(f[1]);
        p.type = upper(f[2]);
        p.bootable = f[3] == "true";
        p.uuid = upper(f[4]);
        p.name = f[5];
        t.parts.push_back(p);
    }
    return t;
}

std::vector<mm_row> mmls_read(const std::string& image, const std::string& type) {
    const std::string out = run_ok({"/usr/bin/mmls", "-t", type, image});
    static const std::regex row_re(R"(^\d+:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
    std::vector<mm_row> rows;
    std::smatch m;
    for (const auto& line : lines_of(out)) {
        if (!std::regex_search(line, m, row_re))
            continue;
        mm_row r;
        r.slot = m[1];
        r.start = std::stoll(m[2]);
        r.end = std::stoll(m[3]);
        r.length = std::stoll(m[4]);
        r.description = m[5];
        while (!r.description.empty() && std::isspace(static_cast<unsigned char>(r.description.back())))
            r.description.pop_back();
        rows.push_back(r);
    }
    return rows;
}

parted_table parted_read(const std::string& image) {
    const std::string out = run_ok({"/usr/sbin/parted", "-m", "-s", image, "unit", "s", "print"});
    parted_table t;
    auto lines = lines_of(out);
    auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream in(line.substr(0, line.rfind(';')));
        while (std::getline(in, field, ':'))
            f.push_back(field);
        return f;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto f = fields(lines[i]);
        if (i == 1 && f.size() >= 6) {
            t.label = f[5];
            continue;
        }
        if (i < 2 || f.size() < 4)
            continue;
        auto sectors = [](std::string s) {
            if (!s.empty() && s.back() == 's')
                s.pop_back();
            return std::stoll(s);
        };
        parted_row r;
        r.number = static_cast<unsigned>(std::stoul(f[0]));
        r.start = sectors(f[1]);
        r.end = sectors(f[2]);
        r.size = sectors(f[3]);
        r.name = f.size() > 5 ? f[5] : "";
        t.parts.push_back(r);
    }
    return t;
}

trace_capture::trace_capture(int diagnostic_level) {
    static int serial = 0;
    file_ = dir_.file("trace" + std::to_string(serial++) + ".tlg");
    KT::trace::set_global_logger(KT::trace::open_logger(file_, 1 << 20, 7));
    trace_set_diagnostic_level(diagnostic_level);
}

trace_capture::~trace_capture() {
    KT::trace::set_global_logger(nullptr);
    trace_set_diagnostic_level(0);
}

std::vector<std::string> trace_capture::texts() {
    // Replacing the logger writes everything it holds to its file.
    KT::trace::set_global_logger(nullptr);
    for (const auto& r : tlg_test::parse_file(file_).records)
        if (r.level == 3 && r.subsystem == 0 && !r.values.empty() && r.values[0].is_text)
            seen_.push_back(r.values[0].text);
    static int serial = 1000;
    file_ = dir_.file("trace" + std::to_string(serial++) + ".tlg");
    KT::trace::set_global_logger(KT::trace::open_logger(file_, 1 << 20, 7));
    return seen_;
}

bool trace_capture::contains(const std::string& text) {
    for (const auto& t : texts())
        if (t == text)
            return true;
    return false;
}

std::string gpt_name_text(const std::uint8_t name[72]) {
    std::string s;
    for (int i = 0; i < 72; i += 2) {
        const unsigned unit = name[i] | name[i + 1] << 8;
        if (unit == 0)
            break;
        s += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return s;
}

void set_gpt_name(std::uint8_t name[72], const std::string& ascii) {
    std::fill(name, name + 72, 0);
    for (std::size_t i = 0; i < ascii.size() && i < 36; ++i)
        name[2 * i] = static_cast<std::uint8_t>(ascii[i]);
}

pt_partition request(const char* type, std::int64_t start, std::int64_t size, std::uint32_t flags,
                     const std::string& name, const char* unique) {
    pt_partition p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.type, type, sizeof p.type - 1);
    p.start = start;
    p.size = size;
    p.flags = flags;
    pmtest::set_gpt_name(p.gpt_name, name);
    if (unique)
        partmap::uuid_parse(unique, p.unique_guid);
    return p;
}

}  // namespace pmtest
