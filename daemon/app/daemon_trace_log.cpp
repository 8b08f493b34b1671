#include "daemon/app/daemon_trace_log.h"

#include "appframework/text_log_file.h"
#include "base/machine_id.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace fs = kestrune::filesystem::v1;

namespace {

// The output of a log whose file could not be made.
class closed_sink : public KT::trace::sink {
public:
    bool is_open() const override { return false; }
    void sync() override {}
    bool write(const void*, std::size_t) override { return false; }
};

// The identifier text of a kind, cut to its first 36 characters (the
// 8-4-4-4-12 groups); empty when none can be made.
std::string identity_text(int kind) {
    KTAnonymousMachineIDBytes record{};
    KTCachedAnonymousMachineIDBytes(&record, kind);
    std::unique_ptr<char, void (*)(void*)> text(KTAnonymousMachineIDString(&record), std::free);
    if (!text)
        return {};
    return std::string(text.get()).substr(0, 36);
}

}  // namespace

fs::path vl_daemon_trace_folder(std::error_code& ec) {
    fs::path folder = KT::trace::logs_directory(kestrune::u8string("Velmora"), ec);
    if (folder.empty())
        return {};
    folder /= kestrune::u8string("vls");
    return folder;
}

fs::path vl_open_daemon_trace_log(std::error_code& ec) {
    fs::path file;
    const fs::path folder = vl_daemon_trace_folder(ec);
    if (!folder.empty()) {
        const std::string text = folder.native().bytes();
        if (!KT::text_log_file::create_folder_as_real_user(text)) {
            ec.assign(errno, std::generic_category());
        } else {
            // Through the folder's descriptor: a link put in its place is
            // refused on the way, never followed.
            const ns::FileDescriptor fd = KT::trace::open_log_folder(text, ec);
            if (fd.valid() && ::fchmod(fd.get(), 0750) != 0)
                ec.assign(errno, std::generic_category());
            if (fd.valid())
                file = KT::trace::unique_log_path(folder, fs::path("vls.tlg"), ec);
        }
    }
    // Without a file the logger still takes records (and loses them), so
    // that every trace call of the daemon behaves alike; it needs no room
    // for bursts.
    if (file.empty())
        KT::trace::set_global_logger(std::make_shared<KT::trace::logger>(std::make_unique<closed_sink>(), nullptr,
                                                                         std::size_t{2} << 20, vl_trace_threshold));
    else
        KT::trace::set_global_logger(KT::trace::open_logger(file, KT::trace::default_buffer_size, vl_trace_threshold));
    vl_declare_daemon_trace_names();
    return file;
}

void vl_declare_daemon_trace_names() {
    VLDeclareProgramTraceNames();
}

void vl_trace_startup_step(std::uint16_t step) {
    if (auto log = KT::trace::global_logger())
        log->write(VL::trace_subsystems::daemon, step, 5, "");
}

void vl_trace_machine_identity() {
    const std::string kind2 = identity_text(2) + "-2";
    const std::string kind1 = identity_text(1) + "-1";
    if (auto log = KT::trace::global_logger())
        log->write(VL::trace_subsystems::identity, 0, 6, "%s-%s", kind2, kind1);
}
