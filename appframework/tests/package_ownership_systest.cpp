// Removing the package through PackageKit, against a stand-in on a private
// system bus (python3-dbusmock): CreateTransaction makes a transaction
// object whose Resolve and RemovePackages answer with the Package,
// ErrorCode and Finished signals as each case scripts them; every call is
// recorded and read back.
#include "appframework/package_ownership.h"

#include <gtest/gtest.h>

#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"

namespace {

using velmora_test::PrivateBus;

// Runs KTRemovePackage against a mock service whose behaviour is Python source put together here.
// For each case the fixture starts the mock, script() installs a CreateTransaction that builds a
// fresh transaction object per call, and the test then points the system bus variable at the
// private bus and asks for the removal. Afterwards transactionCalls() reads the calls back from
// those objects, so the result and the requests are both checked. The order matters: the mock must
// be up before script() can reach it, and the script must be in place before the removal starts.
constexpr char kPackageKit[] = "org.freedesktop.PackageKit";
constexpr char kPath[] = "/org/freedesktop/PackageKit";

struct RemovalCase {
    friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // Python run by RemovePackages after it is recorded (self: the transaction).
    const char* removeCode;
    // Chooses what Resolve lists: two packages of similar names, or none. In both cases it
    // finishes successfully, so a package that is not installed shows as an empty answer and not
    // as an error.
    bool installed;
    KTPackageStatus status;
    std::uint32_t errorCode;
    // Whether a second transaction is expected; without an installed package the removal must stop
    // after Resolve.
    bool removeCalled;
};

class PackageRemoval : public ::testing::TestWithParam<RemovalCase> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the mock is not started on a bus that is not ready,
        // and GoogleTest then leaves out the test body.
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startMock(kPackageKit, kPath, kPackageKit)) GTEST_SKIP() << bus_.why();
    }

    // The transactions' scripts: Resolve lists the installed package (or
    // nothing) and finishes; RemovePackages runs the case's code.
    bool script(bool installed, const std::string& removeCode)
    {
        const std::string resolve =
            std::string(installed ? "self.EmitSignal(I, 'Package', 'uss', [dbus.UInt32(1), "
                                    "'velmora;1.0;amd64;installed:local', 'disk maintenance suite'])\n"
                                    "self.EmitSignal(I, 'Package', 'uss', [dbus.UInt32(1), "
                                    "'velmora-extra;1.0;amd64;installed:local', 'another'])\n"
                                  : "") +
            "self.EmitSignal(I, 'Finished', 'uu', [dbus.UInt32(1), dbus.UInt32(5)])\n";
        // Code within code: this program runs once and hands the mock the text in create, which
        // runs at each CreateTransaction. That text counts the objects whose path starts with /t
        // and adds one, so the first transaction is /t1 and the second /t2. The method bodies are
        // quoted once by pythonString() for this program and again by repr() for the text inside
        // create. The value left in ret is the method's reply, here the new object's path.
        return bus_.python("o = dbus.Interface(bus.get_object('" + std::string(kPackageKit) + "', '" + kPath +
                           "'), 'org.freedesktop.DBus.Mock')\n"
                           "head = \"I = 'org.freedesktop.PackageKit.Transaction'\\n\"\n"
                           "resolve = head + " + pythonString(resolve) + "\n"
                           "remove = head + " + pythonString(removeCode) + "\n"
                           "create = (\"p = '/t' + str(len([k for k in objects if k.startswith('/t')]) + 1)\\n\"\n"
                           "  \"self.AddObject(p, 'org.freedesktop.PackageKit.Transaction', {}, [\"\n"
                           "  \"('Resolve', 'tas', '', \" + repr(resolve) + \"),\"\n"
                           "  \"('RemovePackages', 'tasbb', '', \" + repr(remove) + \")])\\n\"\n"
                           "  \"ret = dbus.ObjectPath(p)\\n\")\n"
                           "o.AddMethod('" + std::string(kPackageKit) + "', 'CreateTransaction', '', 'o', create)\n");
    }

    // Makes a single-quoted Python literal that fits on one line. A raw newline would end such a
    // literal early, so it becomes a backslash and n; quotes and backslashes get a backslash in
    // front, so it's becomes 'it\'s'.
    static std::string pythonString(const std::string& text)
    {
        std::string quoted = "'";
        for (char ch : text) {
            if (ch == '\n') quoted += "\\n";
            else if (ch == '\'' || ch == '\\') quoted += std::string("\\") + ch;
            else quoted += ch;
        }
        return quoted + "'";
    }

    // Every recorded call of every transaction: "path Member arguments".
    std::vector<std::string> transactionCalls()
    {
        const std::string out = bus_.dir().file("transactions.txt");
        // Paths are numbered without gaps, so the first one that gives a D-Bus error ends the
        // loop; at most nine transactions are read. An array is written as [a,b] and a boolean as
        // true or false, which is the form the expected lines use. This is EXPECT because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(bus_.python("import dbusmock\n"
                                "lines = []\n"
                                "for n in range(1, 10):\n"
                                "    try:\n"
                                "        m = dbus.Interface(bus.get_object('" + std::string(kPackageKit) +
                                "', '/t%d' % n), 'org.freedesktop.DBus.Mock')\n"
                                "        calls = m.GetCalls()\n"
                                "    except dbus.exceptions.DBusException:\n"
                                "        break\n"
                                "    for c in calls:\n"
                                "        args = ' '.join(('[' + ','.join(str(x) for x in a) + ']') if isinstance(a, dbus.Array) "
                                "else str(bool(a)).lower() if isinstance(a, dbus.Boolean) else str(a) for a in c[2])\n"
                                "        lines.append('/t%d %s %s' % (n, c[1], args))\n"
                                "open('" + out + "', 'w').write('\\n'.join(lines))\n"))
            << bus_.why();
        std::vector<std::string> calls;
        const std::string text = velmora_test::readFile(out);
        // The last line has no newline after it, so a failed find takes the rest and ends the
        // loop. For "a\nb", of size 3, the first pass takes "a" and moves to 2, the second takes
        // "b" and moves to 3. An empty file gives no calls.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            calls.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return calls;
    }

    // GoogleTest makes a new fixture object for each case, so each has its own bus and its
    // transactions count from /t1 again.
    PrivateBus bus_{PrivateBus::Type::system};
};

TEST_P(PackageRemoval, ResolvesTheInstalledPackageAndRemovesItAlone)
{
    const RemovalCase& c = GetParam();
    ASSERT_TRUE(script(c.installed, c.removeCode)) << bus_.why();
    // Set before the call because KTRemovePackage takes no bus as an argument.
    velmora_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());

    const KTPackageRemoval removal = KTRemovePackage("velmora", std::chrono::seconds(30));
    EXPECT_EQ(removal.status, c.status) << removal.details;
    EXPECT_EQ(removal.errorCode, c.errorCode);

    // Resolve and RemovePackages must come on separate transaction objects, which is why the
    // second line starts with /t2. A refused removal still appears, since the call is recorded
    // before the case's code raises its error.
    std::vector<std::string> expected = {"/t1 Resolve 4 [velmora]"};
    if (c.removeCalled) expected.push_back("/t2 RemovePackages 0 [velmora;1.0;amd64;installed:local] false false");
    EXPECT_EQ(transactionCalls(), expected);
}

// The not_authorized and failed cases send the same exit, 2, and differ in the error code, 48
// against 16, so the code must decide the status. In refused_at_the_call the exception becomes the
// D-Bus error reply: neither ErrorCode nor Finished is sent, and the expected code is 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PackageRemoval,
    ::testing::Values(
        RemovalCase{"removed", "self.EmitSignal(I, 'Finished', 'uu', [dbus.UInt32(1), dbus.UInt32(900)])\n", true,
                    KTPackageStatus::done, 0, true},
        // polkit's dialogue dismissed: PackageKit's not-authorized error.
        RemovalCase{"not_authorized",
                    "self.EmitSignal(I, 'ErrorCode', 'us', [dbus.UInt32(48), 'Failed to obtain authentication.'])\n"
                    "self.EmitSignal(I, 'Finished', 'uu', [dbus.UInt32(2), dbus.UInt32(10)])\n",
                    true, KTPackageStatus::notAuthorized, 48, true},
        RemovalCase{"refused_at_the_call",
                    "raise dbus.exceptions.DBusException('not allowed', "
                    "name='org.freedesktop.PackageKit.Transaction.RefusedByPolicy')\n",
                    true, KTPackageStatus::notAuthorized, 0, true},
        RemovalCase{"failed",
                    "self.EmitSignal(I, 'ErrorCode', 'us', [dbus.UInt32(16), 'dpkg returned an error'])\n"
                    "self.EmitSignal(I, 'Finished', 'uu', [dbus.UInt32(2), dbus.UInt32(10)])\n",
                    true, KTPackageStatus::failed, 16, true},
        RemovalCase{"not_installed", "", false, KTPackageStatus::notInstalled, 0, false}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

TEST(PackageRemovalWithoutPackageKit, SaysSoAndSendsNothing)
{
    // startMock is not called, so the bus runs but nobody owns PackageKit's name on it.
    PrivateBus bus(PrivateBus::Type::system);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    velmora_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    EXPECT_EQ(KTRemovePackage("velmora", std::chrono::seconds(5)).status, KTPackageStatus::noPackageKit);
}

} // namespace
