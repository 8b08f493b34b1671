// velmorad's systemd socket and service, checked by systemd's own verifier
// and security analysis, and their limits against the daemon's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "daemon/server/command_server.h"
#include "platform/ipc/listener.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

struct Verdict {
    int status = -1;
    std::string output;
};

Verdict verify(const std::string& dir)
{
    const std::string command = "systemd-analyze verify --man=no '" + dir + "/velmorad.socket' '" + dir +
                                "/velmorad.service' 2>&1";
    Verdict v;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) v.output += buffer;
        const int status = ::pclose(pipe);
        v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return v;
}

bool haveVerifier()
{
    return ::access("/usr/bin/systemd-analyze", X_OK) == 0 || ::access("/bin/systemd-analyze", X_OK) == 0;
}

TEST(VelmoradUnits, TheSocketAndServicePassSystemdsVerifier)
{
    if (!haveVerifier()) GTEST_SKIP() << "systemd-analyze is not installed";
    velmora_test::ScratchDir dir("units");
    for (const char* name : {"velmorad.socket", "velmorad.service"})
        velmora_test::writeFile(dir.file(name), velmora_test::readFile(std::string(VELMORAD_TEST_UNITS) + "/" + name));
    const Verdict good = verify(dir.path());
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(good.output.find("velmorad"), std::string::npos) << good.output;

    // The verifier does look: a service whose program is no absolute path fails.
    std::string service = velmora_test::readFile(dir.file("velmorad.service"));
    const auto at = service.find("ExecStart=");
    ASSERT_NE(at, std::string::npos);
    service.insert(at + 10, "relative/");
    const auto slash = service.find("relative//");
    if (slash != std::string::npos) service.erase(slash + 9, 1);
    velmora_test::writeFile(dir.file("velmorad.service"), service);
    const Verdict bad = verify(dir.path());
    EXPECT_NE(bad.status, 0) << bad.output;
}

// The [Service] settings of the unit file at path, by name (the last one
// given wins, as for systemd).
std::map<std::string, std::string> serviceSettings(const std::string& path)
{
    std::map<std::string, std::string> settings;
    std::istringstream in(velmora_test::readFile(path));
    bool service = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') service = line == "[Service]";
        const auto equals = line.find('=');
        if (service && equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

const std::string kService = std::string(VELMORAD_TEST_UNITS) + "/velmorad.service";

// The service's limits back the daemon's own: the descriptors the daemon
// may give its clients (sized from the soft limit the unit sets) leave it
// room of its own, every admitted connection's thread fits in the tasks
// with as many again for its other threads and tools, and on a machine of
// 1 GiB the memory limit holds twice what clients can make the daemon keep.
TEST(VelmoradUnits, TheServiceLimitsLeaveRoomForWhatTheDaemonAdmits)
{
    auto settings = serviceSettings(kService);
    ASSERT_TRUE(settings.count("LimitNOFILE") && settings.count("TasksMax") && settings.count("MemoryMax"));
    const rlim_t soft = std::strtoull(settings["LimitNOFILE"].c_str(), nullptr, 10);
    ASSERT_GT(soft, 0u) << settings["LimitNOFILE"];

    // The daemon's places, as it computes them under that soft limit.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < soft) GTEST_SKIP() << "this process may not have " << soft << " descriptors";
    struct rlimit asTheService = saved;
    asTheService.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &asTheService), 0);
    const VLCommandServer::Options options;
    const ipc::ConnectionLimits limits = VLClientConnectionLimits(options);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::size_t connections = limits.total + limits.reserve;
    EXPECT_GT(limits.total, limits.perUser);
    EXPECT_LE(connections + 256, soft) << "the daemon keeps no room of its own";

    EXPECT_GE(std::strtoull(settings["TasksMax"].c_str(), nullptr, 10), 2 * connections);

    const std::string memory = settings["MemoryMax"];
    ASSERT_FALSE(memory.empty());
    const std::uint64_t machine = std::uint64_t{1} << 30;
    const std::uint64_t allowed = memory.back() == '%' ? machine / 100 * std::strtoull(memory.c_str(), nullptr, 10)
                                                       : std::strtoull(memory.c_str(), nullptr, 10);
    const auto& intake = options.intake;
    const std::uint64_t held = intake.totalBytes + options.sendTotalLimit +
                               intake.decodedAtOnce * intake.decode.maxContentBytes +
                               connections * kVLKeptRequestBytes + kVLPreferenceFileLimit;
    EXPECT_GE(allowed, 2 * held) << memory;
}

// systemd's security analysis finds the sandboxing the unit's comment says
// is set, and none of the settings that would give the service a mount
// namespace of its own (whose mounts never reach the host), network
// namespace (no device events) or device policy (no disk that appears
// later).
TEST(VelmoradUnits, TheServiceHasTheSandboxingThatLeavesItsWorkIntact)
{
    if (!haveVerifier()) GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string json = velmora_test::command_output("systemd-analyze security --offline=yes --json=short '" +
                                                          kService + "' 2>/dev/null");
    if (json.find("json_field") == std::string::npos) GTEST_SKIP() << "no offline security analysis: " << json;
    // Whether the analysis reports the setting set ("set":true), per field.
    auto set = [&](const std::string& field) -> std::optional<bool> {
        const auto at = json.find("\"json_field\":\"" + field + "\"");
        if (at == std::string::npos) return std::nullopt;
        const auto open = json.rfind('{', at);
        const std::string object = json.substr(open, at - open);
        return object.find("\"set\":true") != std::string::npos;
    };
    for (const char* field :
         {"NoNewPrivileges", "RestrictAddressFamilies_AF_INET_INET6", "RestrictAddressFamilies_AF_PACKET",
          "RestrictAddressFamilies_OTHER", "IPAddressDeny", "ProtectHostname", "RestrictRealtime", "LockPersonality",
          "SystemCallArchitectures", "MemoryDenyWriteExecute", "CapabilityBoundingSet_CAP_SYS_TIME",
          "CapabilityBoundingSet_CAP_WAKE_ALARM"})
        EXPECT_EQ(set(field), std::optional<bool>(true)) << field;
    for (const char* field : {"PrivateTmp", "PrivateMounts", "ProtectSystem", "ProtectHome", "PrivateDevices",
                              "ProtectKernelTunables", "ProtectControlGroups", "ProtectKernelLogs", "PrivateNetwork",
                              "ProtectClock", "DeviceAllow", "RestrictAddressFamilies_AF_UNIX",
                              "RestrictAddressFamilies_AF_NETLINK"})
        EXPECT_EQ(set(field), std::optional<bool>(false)) << field;
}

} // namespace
