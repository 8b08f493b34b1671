#include "logsift/lib/self_test.h"

#include "logsift/lib/format_line.h"
#include "logsift/test_writers.h"
#include "trace/logger.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace KT::trace {

namespace {

// Takes every block and keeps none: the performance test measures the
// writing side only.
class null_sink final : public sink {
public:
    bool is_open() const override { return true; }
    void sync() override {}
    bool write(const void*, std::size_t) override { return true; }
};

// Writes to a descriptor the caller created (so that the file is the one
// that was made exclusively, not whatever the name points to later).
class descriptor_sink final : public sink {
public:
    explicit descriptor_sink(int fd) : fd_(fd) {}
    ~descriptor_sink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    descriptor_sink(const descriptor_sink&) = delete;
    descriptor_sink& operator=(const descriptor_sink&) = delete;

    bool is_open() const override { return fd_ >= 0; }
    void sync() override {}
    bool write(const void* data, std::size_t length) override {
        if (fd_ < 0 || length == 0)
            return false;
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            const ssize_t n = ::write(fd_, p, length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

constexpr char scenario_plain[] = "no fmt args";
constexpr char scenario_args[] = "several fmt args";
constexpr char plain_format[] =
    "This is performance test scenario #1, a record whose format has no conversions at all.";
constexpr char args_format[] = "This is a string based example with %s, %s, %s, %s, %s";

struct scenario_arguments {
    std::string arg1{"arg1"};
    std::runtime_error arg2{"arg2"};
    std::shared_ptr<std::string> arg4 = std::make_shared<std::string>("arg4");
};

const scenario_arguments& arguments() {
    static const scenario_arguments* const a = new scenario_arguments();
    return *a;
}

template <class Write>
void timed_run(std::ostream& err, const char* scenario, const char* state, std::uint64_t iterations,
               Write&& write) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i)
        write();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                                               1'000'000);
    err << '\'' << scenario << "' " << state << ": " << format_count(iterations) << " iterations: "
        << format_count(ms) << " ms" << std::endl;
}

}  // namespace

void run_performance_test(std::ostream& err, std::uint64_t iterations) {
    err << "\nPERFORMANCE" << std::endl;
    auto log = std::make_shared<logger>(std::make_unique<null_sink>(), nullptr, 0x200000, 7);
    add_logger(log);

    log->set_level_threshold(5);
    timed_run(err, scenario_plain, "ON ", iterations, [&] { log->write(0, 0, 1, plain_format); });
    log->set_level_threshold(0);
    timed_run(err, scenario_plain, "OFF", iterations, [&] { log->write(0, 0, 1, plain_format); });

    const scenario_arguments& a = arguments();
    // The shared string goes in as its text: the logger stores text, not
    // the address of the object that holds it.
    const auto write_args = [&] { log->write(0, 0, 1, args_format, "arg0", a.arg1, a.arg2, "arg3", *a.arg4); };
    log->set_level_threshold(5);
    timed_run(err, scenario_args, "ON ", iterations, write_args);
    log->set_level_threshold(0);
    timed_run(err, scenario_args, "OFF", iterations, write_args);

    remove_logger(log.get());
}

int run_log_self_test(std::uint64_t options, const formatter& format, std::ostream& out, std::ostream& err) {
    std::error_code ec;
    const kestrune::filesystem::v1::path folder = kestrune::filesystem::v1::temp_directory_path(ec);
    if (ec) {
        err << "Log self-test exception: Could not get temporary directory: " << ec.message() << std::endl;
        return ec.value();
    }
    std::string name = folder.native().bytes();
    if (name.empty() || name.back() != '/')
        name += '/';
    name += "logsifttest-XXXXXX.tlg";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    // A name of our own, created here: never a file (or a link) that someone
    // placed in a shared temporary folder beforehand.
    const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        err << "Log self-test exception: " << std::generic_category().message(error) << ": " << name << std::endl;
        return error;
    }
    const std::string file(path.data());

    auto log = std::make_shared<logger>(std::make_unique<descriptor_sink>(fd), nullptr, 0x100000, 7);
    add_logger(log);

    const std::string long_text(65529, 'a');
    log->write(0, 0, 6, "test");
    write_test_string(*log, long_text);
    write_test_string(*log, long_text);
    log->write(0, 0, 6, "test2");
    std::array<std::string_view, 17> many;
    many.fill(long_text);
    write_test_strings(*log, many);

    remove_logger(log.get());
    // Both buffers reach the file before it is read (waits for a flush the
    // writer thread may still be running).
    logger::flush(log.get(), 1);

    decode_input(file, options, format, out, err);
    ::unlink(file.c_str());
    log.reset();
    return 0;
}

int run_log_self_test() {
    return run_log_self_test(process_state().decoder_options,
                             static_cast<std::string (*)(const decoded_entry&, unsigned long)>(&format_line),
                             std::cout, std::cerr);
}

}  // namespace KT::trace
