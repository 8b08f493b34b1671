#include "daemon/app/helper_app.h"

#include "base/filesystem.h"
#include "base/ostream_format.h"
#include "platform/foundation/main_queue.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#ifndef VELMORA_TOOLS_DIR
#define VELMORA_TOOLS_DIR "/opt/kestrune/Velmora"
#endif

namespace {

std::mutex g_override_mutex;
std::string g_tools_override;

bool same_ids() {
    return ::getuid() == ::geteuid() && ::getgid() == ::getegid();
}

void trace_text(int level, const std::string& text) {
    if (text.empty())
        return;
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(KT::trace::subsystems::text, 0, static_cast<std::uint8_t>(level), "%s", text);
        } catch (const std::exception&) {
        }
    }
}

std::string format_message(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return {};
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<std::size_t>(size));
}

std::string localized_here(const std::string& key) {
    if (VLHelperApp::minimalSystem())
        return key;
    auto app = VLHelperApp::shared();
    auto bundle = app ? app->velmoraBundle() : nullptr;
    if (!bundle)
        return key;
    std::string text = bundle->localizedString(key, key);
    return text.empty() ? key : text;
}

}  // namespace

std::shared_ptr<VLHelperApp> VLHelperApp::shared() {
    return std::dynamic_pointer_cast<VLHelperApp>(KTApplication::sharedApplication());
}

bool VLHelperApp::minimalSystem() {
    return options().count("s") != 0 || KTApplication::minimalSystem();
}

std::string VLHelperApp::toolsFolder() {
    return VLToolsFolder();
}

std::string VLHelperApp::homeDir() {
    namespace fs = kestrune::filesystem::v1;
    std::error_code ec;
    const fs::path home = fs::home_directory_path(fs::principal{fs::principal::user, static_cast<int>(::getuid())}, ec);
    if (!ec && !home.empty())
        return home.native().bytes();
    if (same_ids()) {
        if (const char* home = ::secure_getenv("HOME"); home && home[0] == '/')
            return home;
    }
    return "/tmp";
}

void VLHelperApp::logWithLevelv(int level, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const std::string message = format_message(format, copy);
    va_end(copy);
    if (message.empty())
        return;
    trace_text(vl_app_trace_level(level), message);
    if (logHandle())
        writeTextLogFile(level, "%s", message.c_str());
}

void VLHelperApp::writeTextLogFile(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The base class's own writer (not the override above): the line goes
    // to the log file.
    KTApplication::logWithLevelv(level, format, arguments);
    va_end(arguments);
}

bool VLHelperApp::openTextLog() {
    if (::geteuid() != 0)
        return false;
    std::error_code ec;
    const auto root = KT::trace::logs_root(ec);
    if (ec || root.empty())
        return false;
    createLogFile(std::string("velmorad.log"), root.native().bytes());
    return logHandle() != nullptr;
}

ns::Dict VLHelperApp::preferences() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return preferences_;
}

void VLHelperApp::setPreferences(const ns::Dict& preferences) {
    std::lock_guard<std::mutex> guard(mutex_);
    preferences_ = preferences;
}

std::shared_ptr<ns::Bundle> VLHelperApp::velmoraBundle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return velmoraBundle_;
}

void VLHelperApp::setVelmoraBundle(std::shared_ptr<ns::Bundle> bundle) {
    std::lock_guard<std::mutex> guard(mutex_);
    velmoraBundle_ = std::move(bundle);
}

std::string VLToolsFolder() {
    if (same_ids()) {
        std::lock_guard<std::mutex> guard(g_override_mutex);
        if (!g_tools_override.empty())
            return g_tools_override;
    }
    return VELMORA_TOOLS_DIR;
}

void VLSetToolsFolderOverride(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_override_mutex);
    g_tools_override = folder;
}

std::string VLLocalizedString(const std::string& key) {
    if (ns::isMainThread())
        return localized_here(key);
    std::string answer = key;
    ns::syncOnMain([&] { answer = localized_here(key); });
    return answer;
}

std::string VLToolBundlePath() {
    if (VLHelperApp::minimalSystem())
        return vl_placeholder_bundle_path;
    auto app = VLHelperApp::shared();
    auto bundle = app ? app->velmoraBundle() : nullptr;
    if (!bundle || bundle->bundlePath().empty())
        return vl_placeholder_bundle_path;
    return bundle->bundlePath();
}

int vl_app_trace_level(int level) {
    switch (level) {
    case 0:
    case 1:
        return 1;
    case 2:
    case 3:
    case 4:
        return level;
    case 10:
        return 5;
    case 15:
        return 6;
    case 16:
        return 7;
    default:
        return 3;
    }
}

int vl_log_trace_level(int level) {
    if (level <= 1)
        return 1;
    return level >= 8 ? 6 : level;
}

namespace KT::log {

void kttracelog_sink::write(int level, const char* format, const format_arg* args, std::size_t count) {
    std::ostringstream text;
    KT::ostream_format(text, format, args, count);
    trace_text(vl_log_trace_level(level), text.str());
}

}  // namespace KT::log
