#include "base/system_proxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScopedEnv;

struct UrlCase {
    const char* url;
    std::optional<KT::http_proxy> expected;
};

TEST(SystemProxy, UrlGivesHostAndPortOnlyWhenBothAreValid)
{
    const UrlCase cases[] = {
        {"http://proxy.example.org:3128", KT::http_proxy{"proxy.example.org", 3128}},
        {"http://proxy.example.org:3128/", KT::http_proxy{"proxy.example.org", 3128}},
        {"HTTP://10.0.0.1:8080", KT::http_proxy{"10.0.0.1", 8080}},
        {"proxy:80", KT::http_proxy{"proxy", 80}},
        {"http://[::1]:8888", KT::http_proxy{"[::1]", 8888}},
        {"http://proxy_1.lan:65535", KT::http_proxy{"proxy_1.lan", 65535}},
        // No port: nothing to write.
        {"http://proxy.example.org", std::nullopt},
        {"http://proxy.example.org:", std::nullopt},
        {"http://proxy.example.org:0", std::nullopt},
        {"http://proxy.example.org:65536", std::nullopt},
        {"http://proxy.example.org:08080", std::nullopt},
        {"http://proxy.example.org:+80", std::nullopt},
        // Credentials stay where they are; other kinds of proxy are not HTTP proxies.
        {"http://me:secret@proxy.example.org:3128", std::nullopt},
        {"http://me@proxy.example.org:3128", std::nullopt},
        {"socks5://proxy.example.org:1080", std::nullopt},
        {"https://proxy.example.org:443", std::nullopt},
        // A value that would add a setting, or is no host.
        {"http://proxy\nDatabaseMirror evil:3128", std::nullopt},
        {"http://proxy example:3128", std::nullopt},
        {"http://proxy.example.org:3128/path", std::nullopt},
        {"http://-proxy:3128", std::nullopt},
        {"http://a..b:3128", std::nullopt},
        {"http://::1:3128", std::nullopt},
        {"http://:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(KT::http_proxy_from_url(c.url), c.expected) << c.url;
}

TEST(SystemProxy, FirstVariableThatIsSetDecides)
{
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<KT::http_proxy> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"https_proxy", "http://c:3"}},
         KT::http_proxy{"a", 1}},
        {{{"HTTP_PROXY", "http://b:2"}, {"https_proxy", "http://c:3"}}, KT::http_proxy{"b", 2}},
        {{{"http_proxy", ""}, {"https_proxy", "http://c:3"}}, KT::http_proxy{"c", 3}},
        {{{"HTTPS_PROXY", "http://d:4"}}, KT::http_proxy{"d", 4}},
        // The first one set is not taken: the later ones are not asked.
        {{{"http_proxy", "socks5://a:1"}, {"HTTPS_PROXY", "http://d:4"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = KT::http_proxy_from_environment([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, c.expected) << c.env.size() << " variables";
    }
}

// gsettings itself reads the settings from a key file (its keyfile backend),
// so the test writes GNOME's settings the way a user's desktop keeps them.
class GnomeProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
        if (::access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) != 0)
            GTEST_SKIP() << "GNOME's proxy settings schema is not installed";
    }
    void settings(const std::string& text)
    {
        velmora_test::writeFile(dir.file("glib-2.0/settings/keyfile"), text);
    }
    velmora_test::ScratchDir dir{"gproxy"};
    ScopedEnv backend{"GSETTINGS_BACKEND", "keyfile"};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.file("")};
};

TEST_F(GnomeProxy, ManualModeGivesTheHttpProxy)
{
    struct Case {
        const char* keyfile;
        std::optional<KT::http_proxy> expected;
    };
    const Case cases[] = {
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.example.org'\nport=3128\n",
         KT::http_proxy{"proxy.example.org", 3128}},
        {"[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='proxy.example.org'\nport=3128\n", std::nullopt},
        {"[system/proxy]\nmode='auto'\n[system/proxy/http]\nhost='proxy.example.org'\nport=3128\n", std::nullopt},
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.example.org'\nport=0\n", std::nullopt},
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost=''\nport=3128\n", std::nullopt},
        {"[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='evil\\nDatabaseMirror x'\nport=3128\n",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        settings(c.keyfile);
        EXPECT_EQ(KT::http_proxy_from_gnome_settings(), c.expected) << c.keyfile;
    }
    EXPECT_EQ(KT::http_proxy_from_gnome_settings(dir.file("no-such-program")), std::nullopt);
}

TEST_F(GnomeProxy, EnvironmentComesBeforeTheDesktopSettings)
{
    settings("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='desktop.lan'\nport=3128\n");
    ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"https_proxy", std::nullopt},
        d{"HTTPS_PROXY", std::nullopt};
    EXPECT_EQ(KT::system_http_proxy(), (KT::http_proxy{"desktop.lan", 3128}));
    {
        ScopedEnv env{"https_proxy", "http://env.lan:8080/"};
        EXPECT_EQ(KT::system_http_proxy(), (KT::http_proxy{"env.lan", 8080}));
    }
    settings("[system/proxy]\nmode='none'\n");
    EXPECT_EQ(KT::system_http_proxy(), KT::http_proxy{});
}

} // namespace
