// Test support for the install plan and the trusted installer: scratch
// folders, small bundles with a plan, the signature check replaced by one
// the test controls, and the Debian tools used as oracles.
#pragma once

#include "appframework/install_plan.h"
#include "base/tests/command_output.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace installer_test {

class ScratchFolder : public velmora_test::ScratchDir {
public:
    ScratchFolder() : velmora_test::ScratchDir("velmora-installer") {}
};

inline void makeFolders(const std::string& path) { std::filesystem::create_directories(path); }

using velmora_test::readFile;
using velmora_test::writeFile;

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string quote(const std::string& text) { return kt_test::shell_quote(text); }

struct CommandResult {
    int status = -1; // exit status; -1 when it did not run or ended by a signal
    std::string output;
};

// Runs a command line of fixed test text and quoted paths through sh;
// output holds its standard output and error.
inline CommandResult run(const std::string& command) {
    CommandResult result;
    int status = -1;
    result.output = kt_test::command_output(command + " 2>&1", &status);
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// stat(1) with a format, without following links.
inline std::string statField(const std::string& format, const std::string& path) {
    return trimmed(run("stat -c " + quote(format) + " " + quote(path)).output);
}

// Every item below folder (and folder itself) that carries the attribute,
// as getfattr reports it; empty when none does.
inline std::string itemsWithAttribute(const std::string& folder, const std::string& attribute) {
    return trimmed(run("getfattr -h -R --absolute-names -n " + quote(attribute) + " " + quote(folder) +
                       " 2>/dev/null | grep '^# file:'")
                       .output);
}

inline void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// The plan as an XML property list at path.
inline void writePlan(const std::string& path, const ns::Dict& plan) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ns::Error error;
    ASSERT_TRUE(ns::writePropertyListToFile(plan, path, ns::PropertyListFormat::XML, &error))
        << error.description();
}

inline ns::Dict installEntry(const std::string& from, const std::string& to, const std::string& mask,
                             bool csv = false, const std::string& user = "", const std::string& group = "") {
    ns::Dict entry{{KTInstallResourceCSVKey, csv},
                   {KTInstallResourceToKey, to},
                   {KTInstallResourceUserKey, user},
                   {KTInstallResourceGroupKey, group},
                   {KTInstallResourceMaskKey, mask}};
    if (!from.empty()) {
        entry.set(KTInstallResourceFromKey, from);
    }
    return entry;
}

inline ns::Dict uninstallEntry(const std::string& path, bool ignoreForced = false) {
    return ns::Dict{{KTUninstallResourcePathKey, path}, {KTUninstallResourceIgnoreForcedKey, ignoreForced}};
}

inline ns::Dict plan(ns::Array installs, ns::Array uninstalls, bool forceClean = false,
                     const std::string& defaultLocation = "") {
    ns::Dict install{{KTInstallBOMResourcesKey, std::move(installs)}, {KTInstallBOMForceCleanKey, forceClean}};
    if (!defaultLocation.empty()) {
        install.set(KTInstallBOMDefaultLocationKey, defaultLocation);
    }
    return ns::Dict{{KTInstallBOMInstallKey, std::move(install)},
                    {KTInstallBOMUninstallKey, ns::Dict{{KTInstallBOMResourcesKey, std::move(uninstalls)}}}};
}

// Replaces the signature check and the minimal-system question for its
// lifetime; records the paths checked. Paths in `rejected` fail the check.
class SignatureSeam {
public:
    SignatureSeam() {
        KTInstallVerification::setSignatureCheck([this](const std::string& path) {
            std::lock_guard lock(mutex_);
            checked_.push_back(path);
            if (onCheck) {
                onCheck(path);
            }
            for (const auto& bad : rejected) {
                if (bad == path) {
                    return 1;
                }
            }
            return 0;
        });
        KTInstallVerification::setSignedContentCheck(
            [this](const std::string& bundle, const std::string& relative, std::string_view bytes) {
                std::lock_guard lock(mutex_);
                contentChecked_.push_back(bundle + "|" + relative);
                return !planContentRejected && (!expectedContent || *expectedContent == bytes);
            });
        KTInstallVerification::setMinimalSystemQuery([this] { return minimalSystem.load(); });
        KTInstallVerification::setVerifiesInMinimalSystem(false);
    }
    ~SignatureSeam() {
        KTInstallVerification::setSignatureCheck({});
        KTInstallVerification::setSignedContentCheck({});
        KTInstallVerification::setMinimalSystemQuery({});
        KTInstallVerification::setVerifiesInMinimalSystem(false);
    }
    SignatureSeam(const SignatureSeam&) = delete;
    SignatureSeam& operator=(const SignatureSeam&) = delete;

    std::vector<std::string> checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }

    // "<bundle>|<relative path>" of each content check.
    std::vector<std::string> contentChecked() const {
        std::lock_guard lock(mutex_);
        return contentChecked_;
    }

    std::vector<std::string> rejected;
    std::atomic<bool> planContentRejected{false};
    // When set, the only plan bytes that pass the content check.
    std::optional<std::string> expectedContent;
    std::atomic<bool> minimalSystem{false};
    std::function<void(const std::string&)> onCheck;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> checked_;
    std::vector<std::string> contentChecked_;
};

// The identity the plan reader records, computed from stat(1)'s device and
// inode numbers.
inline std::uint64_t identityFromStat(const std::string& path) {
    std::istringstream fields(statField("%d %i", path));
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    fields >> device >> inode;
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(device)) << 32) ^ inode;
}

} // namespace installer_test
