// velmorad's systemd socket and service, checked by systemd's own verifier.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

} // namespace
