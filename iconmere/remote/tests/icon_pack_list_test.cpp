// Signed icon-pack lists over HTTPS from a loopback server: the cache file's
// name, the conditional fetch, signatures, the choice between the cached
// folder and a download, downloads checked against their digest, the
// update chain, and hostile lists and archives (made with Python's zipfile)
// that must leave every file of the home folder as it was.
#include "iconmere/remote/icon_mpack.h"
#include "iconmere/remote/icon_pack_cache.h"
#include "iconmere/remote/pack_archive.h"

#include "appframework/build_info.h"

#include "platform/crypto/digest.h"
#include "platform/foundation/plist.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"
#include "testing/text_log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace {

// The pack manager's name for it.
constexpr char KTIconPackSourceDidUpdateNotification[] = "KTIconPackSourceDidUpdateNotification";

using velmora_test::LoopbackHttpServer;
using velmora_test::ScratchDir;

// Runs the Python script that builds one archive of the given kind and returns its bytes, so that
// a caller can serve and hash exactly what is on disk. A failing script is recorded as a test
// failure, but the function still goes on to read the file.
std::string makeZip(const std::string& out, const std::string& kind, const std::string& name, int version = 1,
                    const std::string& escapeTo = "")
{
    const std::string command = (escapeTo.empty() ? "" : "ESCAPE_TO=" + velmora_test::shell_quote(escapeTo) + " ") +
                                "python3 " ICONMERE_REMOTE_TEST_DIR "/make_pack_zip.py " +
                                velmora_test::shell_quote(out) + " " + kind + " " + velmora_test::shell_quote(name) +
                                " " + std::to_string(version);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return velmora_test::readFile(out);
}

// The digest has the same form as the first 64 characters that sha256sum prints, since one test
// compares the two directly.
std::string sha256Hex(const std::string& bytes)
{
    return crypto::to_hex(crypto::sha256(bytes.data(), bytes.size()));
}

TEST(IconPackCache, ListFileNameIsTheFNV1aOfHostAndPath)
{
    // The oracle: FNV-1a computed by Python over host + path.
    const std::pair<std::string, std::string> cases[] = {
        {"https://packs.example.org/iconmere/list.mpack", "packs.example.org/iconmere/list.mpack"},
        {"https://127.0.0.1:8443/a", "127.0.0.1/a"},
        {"https://h/", "h/"},
        {"https://xn--bcher-kva.example/%C3%BC.plist", "xn--bcher-kva.example/%C3%BC.plist"},
    };
    // The second text of each pair is what should be hashed: port 8443 is gone from the second
    // case, and the percent escapes of the fourth stay as written, not decoded to bytes.
    for (const auto& [url, hashed] : cases) {
        // The modulo by 1<<64 does in Python what the overflow of std::uint64_t does in C++, and
        // %X leaves out leading zeros as the C++ format does.
        const std::string oracle = velmora_test::trimmed(velmora_test::command_output(
            "python3 -c 'import sys\nh=0xcbf29ce484222325\nfor b in sys.argv[1].encode():\n h=((h^b)*0x100000001b3)%(1<<64)\n"
            "print(\"%X.plist\" % h)' " +
            velmora_test::shell_quote(hashed)));
        EXPECT_EQ(KTIconPackListCacheFileName(url), oracle) << url;
    }
    // Scheme, port and query do not count.
    EXPECT_EQ(KTIconPackListCacheFileName("http://h.example:81/l?x=1"),
              KTIconPackListCacheFileName("https://h.example/l"));
    EXPECT_NE(KTIconPackListCacheFileName("https://h.example/l"), KTIconPackListCacheFileName("https://h.example/m"));
    // An address that fails to parse gives a wholly empty name, not a bare ".plist".
    EXPECT_EQ(KTIconPackListCacheFileName("not a url"), "");
}

TEST(IconPackCache, FolderIsTheUsersOwnWithMode0700)
{
    ScratchDir dir{"iconmere-cache"};
    // The lookup goes through the environment here and not through the test override, so the two
    // folder levels below the cache are really made and checked.
    velmora_test::ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache"));
    ::mkdir(dir.file("cache").c_str(), 0755);
    std::string why;
    const std::string folder = KTIconPackCacheFolder(&why);
    ASSERT_EQ(folder, dir.file("cache/Velmora/iconmerepack")) << why;
    for (const auto& path : {dir.file("cache/Velmora"), folder})
        EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("stat -c %a " + velmora_test::shell_quote(path))),
                  "700");
    // A wider mode is narrowed, never widened.
    ::chmod(folder.c_str(), 0777);
    // Narrowing counts as success: the call returns the same path after putting 0777 back to 0700.
    EXPECT_EQ(KTIconPackCacheFolder(&why), folder);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("stat -c %a " + velmora_test::shell_quote(folder))), "700");
    // A link in the folder's place is refused.
    std::filesystem::remove_all(folder);
    ::mkdir(dir.file("elsewhere").c_str(), 0700);
    ::symlink(dir.file("elsewhere").c_str(), folder.c_str());
    // The link's target is a folder of the same user with mode 0700, so nothing but the link
    // itself can cause the refusal.
    EXPECT_EQ(KTIconPackCacheFolder(&why), "");
    EXPECT_NE(why.find("not a folder"), std::string::npos) << why;
}

TEST(IconPackCache, PlainNames)
{
    // The names with a leading "." fail on their first character, which covers "." and ".."
    // without a case of their own; "a/b" and "/abs" fail on the slash. Spaces are allowed.
    const std::pair<const char*, bool> cases[] = {{"Retro", true},  {"Retro Icons 2", true}, {"", false},
                                                  {"../x", false},  {"a/b", false},          {".", false},
                                                  {"..", false},    {".hidden", false},      {"/abs", false}};
    for (const auto& [name, plain] : cases) EXPECT_EQ(KTIconPackNameIsPlain(name), plain) << name;
}

// A home folder with the cache inside it, a key, and an HTTPS server whose
// files the test sets.
class IconPackLists : public ::testing::Test {
protected:
    // Sets up the key, the certificate, the cache folder, the server and the environment in the
    // order they depend on one another. The list key and the additional CA file are set through
    // free functions and outlive the fixture, so TearDown must reset them.
    void SetUp() override
    {
        std::string why;
        auto generated = security::PrivateKey::generate(&why);
        ASSERT_TRUE(generated) << why;
        key.emplace(*generated);
        ASSERT_TRUE(KTSetIconPackListKeyForTesting(key->publicKey()));
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.cache").c_str(), 0700);
        // An empty override sends KTIconPackCacheFolder to XDG_CACHE_HOME, which lies in the
        // scratch home. That folder is made just above because the lookup makes just the two
        // levels below it.
        ASSERT_TRUE(KTSetIconPackCacheFolderForTesting(""));
        cache = KTIconPackCacheFolder(&why);
        ASSERT_EQ(cache, home + "/.cache/Velmora/iconmerepack") << why;
        server = std::make_unique<LoopbackHttpServer>(
            [this](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Connection& connection) {
                // The same lock guards the test's own access to files and requests, through serve
                // and requestsFor, while the server is answering.
                std::lock_guard lock(mutex);
                // Recording comes before the answer, so requests that end in 304 or 404 are
                // counted as well.
                requests.push_back(request);
                // A request without the header still gets its file while notModified is set, so a
                // 304 in a test proves that the client sent a conditional request.
                if (notModified && request.hasHeader("If-Modified-Since")) {
                    connection.reply(304);
                    return;
                }
                // The whole target has to match, so the signature at "/list.mpack.sig" is an entry
                // of its own and a file not yet served gives 404.
                auto at = files.find(request.target);
                if (at == files.end()) connection.reply(404);
                else connection.reply(200, at->second);
            },
            certificate);
        KTDownloadManager::Environment downloadEnvironment;
        downloadEnvironment.connected = [] { return true; };
        downloads = KTDownloadManager::create(downloadEnvironment);
        env.downloads = downloads;
        env.cacheFolder = cache;
        env.languages = {"en"};
        env.center = &center;
        // The tests read warnings back from this capture. It is not emptied within a test, so a
        // test with several cases has to look for text of its own case or at the last line.
        KT::log::set_logger(log);
        KT::log::set_level(6);
    }

    // Puts back the logger, the log level, the CA file and the list key, which would otherwise
    // carry over into the next test in the process.
    void TearDown() override
    {
        KT::log::remove_logger();
        KT::log::set_level(KT::log::default_level);
        ns::setURLSessionAdditionalCAFile("");
        KTSetIconPackListKeyForTesting(std::nullopt);
    }

    // Serves bytes at target.
    void serve(const std::string& target, const std::string& bytes)
    {
        std::lock_guard lock(mutex);
        files[target] = bytes;
    }
    std::size_t requestsFor(const std::string& target)
    {
        std::lock_guard lock(mutex);
        // The comparison is exact, so a count for "/list.mpack" leaves out requests for its
        // signature.
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [&](const auto& r) { return r.target == target; }));
    }

    struct Entry {
        std::string path;
        std::uint64_t version = 1;
        // Left empty, this stands for a list entry without a digest, which the hostile-entry test
        // expects to be dropped.
        std::string sha256;
    };
    // The list (signed with key unless told) and its signature, served at
    // /list.mpack and /list.mpack.sig.
    std::string publish(const std::vector<Entry>& entries, std::vector<std::string> bases = {},
                        bool badSignature = false)
    {
        // The default base matches the place where publishArchive serves its files, so a listed
        // pack can really be downloaded.
        if (bases.empty()) bases.push_back(server->url("/packs/"));
        ns::Array packs;
        for (const auto& e : entries)
            packs.push_back(ns::Dict{{"path", ns::Value(e.path)},
                                     {"version", ns::Value(e.version)},
                                     {"name", ns::Value(e.path + " listed")},
                                     {"category", ns::Value(std::string("Retro"))},
                                     {"sha256", ns::Value(e.sha256)}});
        ns::Array baseArray;
        for (const auto& b : bases) baseArray.push_back(ns::Value(b));
        // The packs go under "en" because SetUp makes that the one preferred language.
        ns::Dict list{{"com.kestrunelabs.iconmerepack", ns::Value(true)},
                      {"baseURLs", ns::Value(baseArray)},
                      {"archiveType", ns::Value(std::string("zip"))},
                      {"en", ns::Value(ns::Dict{{"packs", ns::Value(packs)}})}};
        auto data = ns::dataFromPropertyList(ns::Value(list), ns::PropertyListFormat::XML);
        // The signature covers these exact bytes, so the same string is signed, served and
        // returned for comparison with the cache file.
        const std::string bytes(data->view());
        auto signature = key->sign(bytes.data(), bytes.size());
        std::string signatureBytes(reinterpret_cast<const char*>(signature->data()), signature->size());
        // Flipping one bit keeps the length right, so the signature looks well formed and fails on
        // its value.
        if (badSignature) signatureBytes[5] ^= 1;
        // The list and the signature are stored under two separate locks. Publish while no fetch
        // is running, or the client could get a new list with an old signature.
        serve("/list.mpack", bytes);
        serve("/list.mpack.sig", signatureBytes);
        return bytes;
    }

    // A pack archive served at /packs/<name>.zip; its digest.
    std::string publishArchive(const std::string& name, const std::string& kind = "good", int version = 1)
    {
        // The kind is part of the file name but not of the address, so publishing "corrupt" after
        // "good" replaces what is served for the pack. The escape target lies in the home folder,
        // where the tests look for it afterwards.
        const std::string bytes = makeZip(dir.file(name + "-" + kind + ".zip"), kind, name, version, home + "/escaped");
        serve("/packs/" + name + ".zip", bytes);
        return sha256Hex(bytes);
    }

    // Every handler call of one fetch, until settled.
    std::vector<std::shared_ptr<KTIconMPack>> fetch(std::size_t expectedCalls)
    {
        // The handler captures this local by reference, so the function must not return while a
        // call can still come. That is why it waits for the downloads to drain as well as for the
        // calls.
        std::vector<std::shared_ptr<KTIconMPack>> calls;
        KTIconMPack::packWithURL(server->url("/list.mpack"), [&](std::shared_ptr<KTIconMPack> m) { calls.push_back(m); },
                                 env);
        // The count is a minimum: the wait ends once it is reached, and calls that come later are
        // still collected below. Callers check the exact number themselves.
        EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return calls.size() >= expectedCalls; },
                                               std::chrono::seconds(20)));
        // Nothing more arrives.
        velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                   [&] { return downloads->queuedCount() == 0 && downloads->runningCount() == 0; },
                                   std::chrono::seconds(10));
        // An idle download manager may still have left work on the run loop; this last turn gives
        // it time to be delivered.
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
        return calls;
    }

    // The list as the last handler call of a fetch had it (the fresh one
    // after a cached one).
    std::shared_ptr<KTIconMPack> latest()
    {
        // A cached list, where there is one, is handed over first. Waiting for one call is enough,
        // because fetch goes on collecting until the downloads are idle and back() then picks the
        // newest.
        auto calls = fetch(1);
        return calls.empty() ? nullptr : calls.back();
    }

    std::vector<KTIconPackListItem> walk(KTIconMPack& mpack)
    {
        std::vector<KTIconPackListItem> items;
        // The stop flag is left alone, so the walk runs to its end.
        mpack.enumeratePacksUsingBlock([&](const KTIconPackListItem& item, bool*) { items.push_back(item); });
        return items;
    }

    // A pack folder in the cache as a download would have left it.
    void cachePack(const std::string& name, int version)
    {
        // The file name differs from the ones publishArchive uses, so filling the cache does not
        // overwrite an archive being served.
        const std::string zip = dir.file(name + "-cached.zip");
        makeZip(zip, "good", name, version);
        std::string why;
        // Going through the real extraction gives the folder the layout and modes of a download. A
        // failed ASSERT here leaves this helper alone, not the test that called it.
        ASSERT_EQ(KTExtractPackArchive(zip, cache, name, &why), cache + "/" + name) << why;
    }

    // Asks for the pack's icons and waits for the download and extraction.
    bool arrive(KTIconPackRemote& pack)
    {
        // Asking for the icons is what starts the download. A true result means that the pack has
        // settled, not that it succeeded: after a corrupt archive this returns true and the folder
        // is still empty.
        pack.iconInfo();
        return velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                          [&] { return !pack.isDownloading() && !pack.isExtracting(); },
                                          std::chrono::seconds(20)) &&
               (velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(50)), true);
    }

    ScratchDir dir{"iconmere-lists"};
    // Members are initialised in the order of declaration, so the scratch folder must stand before
    // home, and home before the two variables made from it.
    std::string home = dir.file("home");
    velmora_test::ScopedEnv homeVariable{"HOME", home};
    velmora_test::ScopedEnv cacheVariable{"XDG_CACHE_HOME", home + "/.cache"};
    std::string cache;
    velmora_test::TestCertificate certificate;
    std::unique_ptr<LoopbackHttpServer> server;
    std::optional<security::PrivateKey> key;
    std::shared_ptr<KTDownloadManager> downloads;
    ns::NotificationCenter center;
    KTIconPackListEnvironment env;
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<LoopbackHttpServer::Request> requests;
    bool notModified = false;
};

TEST_F(IconPackLists, FirstFetchIsUnconditionalThen304KeepsTheCachedList)
{
    // The digest is well formed but belongs to no archive. That is enough for tests that never
    // download the pack.
    publish({{"Retro", 1, std::string(64, 'a')}});
    auto first = fetch(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0]);
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].target, "/list.mpack");
        EXPECT_FALSE(requests[0].hasHeader("If-Modified-Since"));
    }
    const std::string cacheFile = cache + "/" + KTIconPackListCacheFileName(server->url("/list.mpack"));
    // The cache keeps the list as it came, byte for byte, and not written out again from the
    // parsed form.
    EXPECT_EQ(velmora_test::readFile(cacheFile), files["/list.mpack"]);

    notModified = true;
    auto second = fetch(1);
    // The server answers 304 now, so the single call must have been served from the file stored by
    // the first fetch.
    ASSERT_EQ(second.size(), 1u) << "the cached list only";
    ASSERT_TRUE(second[0]);
    EXPECT_EQ(second[0]->mpackInfo(), first[0]->mpackInfo());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(requests.back().hasHeader("If-Modified-Since"));
    }
    // A 304 must not be reported as a failed load.
    EXPECT_TRUE(log->linesStartingWith(KT::log::level_warning, "Failed to load Mpack").empty());
}

TEST_F(IconPackLists, AChangedListCallsTheHandlerTwiceAndReplacesTheCache)
{
    publish({{"Retro", 1, std::string(64, 'a')}});
    ASSERT_EQ(fetch(1).size(), 1u);
    // The cache still holds the list with one pack, so the next fetch should give that one first
    // and then this one with two.
    const std::string changed = publish({{"Retro", 2, std::string(64, 'b')}, {"Neon", 1, std::string(64, 'c')}});
    auto calls = fetch(2);
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_TRUE(calls[0] && calls[1]);
    EXPECT_EQ(walk(*calls[0]).size(), 1u);
    EXPECT_EQ(walk(*calls[1]).size(), 2u);
    EXPECT_EQ(velmora_test::readFile(cache + "/" + KTIconPackListCacheFileName(server->url("/list.mpack"))), changed);
}

TEST_F(IconPackLists, ABadSignatureIsRefusedAndNotCached)
{
    publish({{"Retro", 1, std::string(64, 'a')}}, {}, true);
    // The listing is taken after publishing, which writes nothing into the home folder, so any
    // difference later comes from the fetch.
    const auto before = velmora_test::tree_listing(home);
    auto calls = fetch(1);
    ASSERT_EQ(calls.size(), 1u);
    // The handler is still called once, with null, so a caller waiting for the list learns of the
    // refusal.
    EXPECT_FALSE(calls[0]);
    EXPECT_EQ(log->linesStartingWith(KT::log::level_warning, "Refused the icon pack list of").size(), 1u);
    EXPECT_EQ(velmora_test::tree_listing(home), before);
    // A list whose signature is missing is refused too.
    {
        std::lock_guard lock(mutex);
        // The list itself stays on the server; just the signature now answers 404.
        files.erase("/list.mpack.sig");
    }
    calls = fetch(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0]);
    EXPECT_EQ(velmora_test::tree_listing(home), before);
}

TEST_F(IconPackLists, HostileEntriesAndBaseURLsAreLeftOut)
{
    struct Case {
        std::vector<std::string> bases;
        std::vector<Entry> entries;
        std::vector<std::string> listed;
        // The start of one warning the case must produce. Where several entries are dropped, it
        // names the first.
        const char* logged;
    };
    const std::string sha(64, 'a');
    // Bad entries are dropped one at a time, so "Good" survives beside three refused names. A
    // refused base URL has a wider effect: with no base left, even a good entry is not listed,
    // though the list itself is still accepted.
    const Case cases[] = {
        {{}, {{"../x", 1, sha}, {"a/b", 1, sha}, {".hidden", 1, sha}, {"Good", 1, sha}}, {"Good"}, "invalid packdef: ../x"},
        {{}, {{"NoDigest", 1, ""}, {"ShortDigest", 1, "abc"}}, {}, "invalid packdef: NoDigest"},
        {{"http://127.0.0.1/packs/"}, {{"Good", 1, sha}}, {}, "Ignored base URL http://127.0.0.1/packs/"},
        {{"https://other.example/packs/"}, {{"Good", 1, sha}}, {}, "Ignored base URL https://other.example/packs/"},
    };
    for (const auto& c : cases) {
        publish(c.entries, c.bases);
        // The cases share one address, so from the second on the previous case's list comes out of
        // the cache first. Taking the last call avoids checking that one.
        auto mpack = latest();
        ASSERT_TRUE(mpack);
        std::vector<std::string> listed;
        for (const auto& item : walk(*mpack)) {
            ASSERT_TRUE(item.remote);
            listed.push_back(item.remote->path());
            // A pack's address is the base URL, the path of the entry and ".zip", joined as they
            // are.
            EXPECT_EQ(item.remote->URL(), server->url("/packs/" + item.remote->path() + ".zip"));
        }
        EXPECT_EQ(listed, c.listed) << c.logged;
        EXPECT_FALSE(log->linesStartingWith(KT::log::level_warning, c.logged).empty()) << c.logged;
    }
}

TEST_F(IconPackLists, TheFirstPreferredLanguageWithPacksIsListed)
{
    const std::string sha(64, 'a');
    auto pack = [&](const char* path) {
        return ns::Value(ns::Dict{{"path", ns::Value(std::string(path))}, {"name", ns::Value(std::string(path))},
                                  {"sha256", ns::Value(sha)}});
    };
    // The dictionary goes straight to initWithDictionary, so this test involves no server answer,
    // signature or cached list.
    const ns::Dict list{{"com.kestrunelabs.iconmerepack", ns::Value(true)},
                        {"baseURLs", ns::Value(ns::Array{ns::Value(server->url("/packs/"))})},
                        {"en", ns::Value(ns::Dict{{"packs", ns::Value(ns::Array{})}})},
                        {"de", ns::Value(ns::Dict{{"packs", ns::Value(ns::Array{pack("Alt"), pack("Neu")})}})},
                        {"fr", ns::Value(ns::Dict{{"packs", ns::Value(ns::Array{pack("Vieux")})}})}};
    struct Case {
        std::vector<std::string> languages;
        std::vector<std::string> listed;
    };
    // For "it", "fr", "de" the first is not in the list, so "fr" is used alone and the packs of
    // "de" are not added. With "it" alone nothing is listed: there is no fallback to a language
    // the user did not name.
    const Case cases[] = {{{"de"}, {"Alt", "Neu"}}, {{"en"}, {}}, {{"it", "fr", "de"}, {"Vieux"}}, {{"it"}, {}}};
    for (const auto& c : cases) {
        auto environment = env;
        environment.languages = c.languages;
        auto mpack = KTIconMPack::initWithDictionary(list, server->url("/list.mpack"), environment);
        ASSERT_TRUE(mpack);
        std::vector<std::string> listed;
        mpack->enumeratePacksUsingBlock([&](const KTIconPackListItem& item, bool*) { listed.push_back(item.remote->path()); });
        EXPECT_EQ(listed, c.listed) << c.languages.front();
    }
    // The stop flag ends the walk.
    auto environment = env;
    environment.languages = {"de"};
    auto mpack = KTIconMPack::initWithDictionary(list, server->url("/list.mpack"), environment);
    std::size_t seen = 0;
    // The German list has two packs. The flag turns true on the first, so a walk that ignored it
    // would leave seen at 2.
    mpack->enumeratePacksUsingBlock([&](const KTIconPackListItem&, bool* stop) { *stop = ++seen == 1; });
    EXPECT_EQ(seen, 1u);
    // Without the marker or the base URLs it is no list.
    ns::Dict unmarked = list;
    // Base URLs and languages stay in the copy, so the missing marker alone must make it fail.
    unmarked.remove("com.kestrunelabs.iconmerepack");
    EXPECT_FALSE(KTIconMPack::initWithDictionary(unmarked, server->url("/list.mpack"), env));
}

TEST_F(IconPackLists, WalksBeforeAnyListHasArrivedAskTheNetworkOnce)
{
    publish({{"Retro", 1, std::string(64, 'a')}});
    auto source = KTIconPackSourceMpack::create(server->url("/list.mpack"), env);
    int updates = 0;
    source->setUpdateHandler([&](const std::string&) { ++updates; });
    // The block must not run at all, since there is no list to walk yet; the two walks are there
    // for the requests they cause.
    for (int i = 0; i < 2; ++i) source->enumeratePacksUsingBlock([](const KTIconPackListItem&, bool*) { FAIL(); });
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return source->mpack() != nullptr; },
                                           std::chrono::seconds(20)));
    // Counting has to wait until the downloads are idle, or a second request still on its way
    // would be missed.
    velmora_test::runLoopUntil(*ns::RunLoop::main(),
                               [&] { return downloads->queuedCount() == 0 && downloads->runningCount() == 0; },
                               std::chrono::seconds(10));
    EXPECT_EQ(requestsFor("/list.mpack"), 1u) << "the second request is refused as a duplicate";
    // Two walks asked, but one list arrived, so the handler runs once.
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(log->count("Unhandled duplicate request for download from " + server->url("/list.mpack")), 1u);
}

TEST_F(IconPackLists, TheBuildSettingNamesTheSource)
{
    auto source = KTIconPackSourceMpack::buildSettingSource(env);
    const std::string setting = KTServiceAddress("iconpacks");
    // Either branch is a valid outcome, since the address comes from the build. Without one, the
    // function must give no source at all.
    if (setting.empty()) EXPECT_FALSE(source) << "no address: no remote source";
    else ASSERT_TRUE(source && source->URL() == setting);
}

TEST_F(IconPackLists, OnlyHttpsListsAreFetched)
{
    for (const std::string& url : {std::string("http://127.0.0.1/list.mpack"), std::string("file:///etc/list.mpack")}) {
        // The calls sit in shared storage captured by value, so a handler that runs after this
        // turn of the loop still has somewhere to write.
        auto calls = std::make_shared<std::vector<std::shared_ptr<KTIconMPack>>>();
        KTIconMPack::packWithURL(url, [calls](std::shared_ptr<KTIconMPack> m) { calls->push_back(m); }, env);
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !calls->empty(); },
                                               std::chrono::seconds(5)));
        EXPECT_FALSE(calls->front()) << url;
    }
    // The refusal comes before the download manager is involved, so nothing is queued or running
    // for either address.
    EXPECT_EQ(downloads->queuedCount() + downloads->runningCount(), 0u);
}

TEST_F(IconPackLists, TheCachedFolderServesWhenItsVersionSuffices)
{
    struct Case {
        int cached;      // 0: none
        std::uint64_t listed;
        bool remote;
    };
    // The folder serves when its version is at least the listed one: 2 against 3 needs the
    // download, while 3 against 2 and 3 against 3 do not. Equality is the edge case.
    const Case cases[] = {{0, 1, true}, {2, 3, true}, {3, 2, false}, {3, 3, false}};
    for (const auto& c : cases) {
        // Without this, the folder of the case before would still be there, and a case with no
        // cached pack would test nothing.
        std::filesystem::remove_all(cache + "/Retro");
        if (c.cached) cachePack("Retro", c.cached);
        publish({{"Retro", c.listed, std::string(64, 'a')}});
        auto mpack = latest();
        ASSERT_TRUE(mpack);
        auto items = walk(*mpack);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].remote != nullptr, c.remote) << c.cached << " " << c.listed;
        // An item carries either a remote pack or a folder, so the folder must be empty whenever
        // the remote is set.
        EXPECT_EQ(items[0].folder, c.remote ? "" : cache + "/Retro");
    }
    EXPECT_EQ(requestsFor("/packs/Retro.zip"), 0u) << "a walk alone downloads nothing";
    // The pack manager's reader decides what a pack folder is: one it cannot
    // read is fetched again whatever its version.
    std::vector<std::string> asked;
    // The last case left version 3 in the cache and 3 in the list, so the folder would be used if
    // this reader accepted it. It must be in place before latest(), which passes env on to the new
    // list.
    env.packInfo = [&](const std::string& folder) -> std::optional<ns::Dict> {
        asked.push_back(folder);
        return std::nullopt;
    };
    auto mpack = latest();
    ASSERT_TRUE(mpack);
    auto items = walk(*mpack);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].remote);
    EXPECT_EQ(asked, std::vector<std::string>{cache + "/Retro"});
}

TEST_F(IconPackLists, ADownloadArrivesThroughTheUpdateChain)
{
    // Version 2 is in the cache and 3 is listed, so the pack has to be downloaded and then take
    // the place of an existing folder.
    cachePack("Retro", 2);
    const std::string sha = publishArchive("Retro", "good", 3);
    publish({{"Retro", 3, sha}});
    auto source = KTIconPackSourceMpack::create(server->url("/list.mpack"), env);
    std::vector<std::string> updates;
    // An empty string reports a new list, a path the folder of a pack that has arrived.
    source->setUpdateHandler([&](const std::string& folder) { updates.push_back(folder); });
    std::vector<std::string> posted;
    // All three observers write to one vector, so the order between the different notifications
    // can be checked, not just their number.
    for (const char* name : {KTIconPackRemoteDidUpdateNotification, KTIconMPackDidUpdateNotification,
                             KTIconPackSourceDidUpdateNotification})
        center.addObserver(name, nullptr, nullptr, [&](const ns::Notification& n) { posted.push_back(n.name()); });

    std::size_t walked = 0;
    // This walk finds nothing but sets off the fetch of the list that the wait below depends on.
    source->enumeratePacksUsingBlock([&](const KTIconPackListItem&, bool*) { ++walked; });
    EXPECT_EQ(walked, 0u) << "no list yet";
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return source->mpack() != nullptr; },
                                           std::chrono::seconds(20)));
    ASSERT_EQ(updates, std::vector<std::string>{""});

    // Two walks while the pack downloads share one remote pack and one download.
    std::vector<std::shared_ptr<KTIconPackRemote>> remotes;
    for (int i = 0; i < 2; ++i) {
        source->enumeratePacksUsingBlock([&](const KTIconPackListItem& item, bool*) { remotes.push_back(item.remote); });
        ASSERT_EQ(remotes.size(), static_cast<std::size_t>(i + 1));
        ASSERT_TRUE(remotes.back());
        EXPECT_EQ(remotes.back()->name(), "Retro listed");
        // The first call starts the download and the second finds it under way. Both return "",
        // although an older copy is in the cache.
        EXPECT_EQ(remotes.back()->iconInfo(), "");
    }
    EXPECT_EQ(remotes[0], remotes[1]);
    ASSERT_TRUE(arrive(*remotes[0]));
    EXPECT_EQ(requestsFor("/packs/Retro.zip"), 1u);
    EXPECT_EQ(remotes[0]->iconInfo(), cache + "/Retro");
    EXPECT_EQ(remotes[0]->name(), "Retro pack") << "the pack's own texts once it has arrived";
    EXPECT_EQ(remotes[0]->version(), 3u);
    // The picture is read out of the served archive by unzip, independently of the code under
    // test. The first 64 characters are the digest; the rest of the sha256sum line is cut off.
    EXPECT_EQ(velmora_test::command_output("unzip -p " + velmora_test::shell_quote(dir.file("Retro-good.zip")) +
                                           " Retro/Icons/a.png | sha256sum").substr(0, 64),
              sha256Hex(velmora_test::readFile(cache + "/Retro/Icons/a.png")));
    // The downloaded archive is deleted once it has been extracted.
    EXPECT_FALSE(std::filesystem::exists(remotes[0]->archiveDestinationURL()));
    EXPECT_EQ(updates.back(), cache + "/Retro");
    // The first notification is from the arrival of the list. The other three are one pack's
    // arrival passed upwards, from the remote pack to the list and from there to the source.
    EXPECT_EQ(posted, (std::vector<std::string>{KTIconPackSourceDidUpdateNotification,
                                                KTIconPackRemoteDidUpdateNotification, KTIconMPackDidUpdateNotification,
                                                KTIconPackSourceDidUpdateNotification}));
    // A pack that has arrived is no longer kept as remote, so the next walk looks at the folder
    // again.
    EXPECT_TRUE(source->mpack()->remotePacks().empty());
    // The next walk finds the folder.
    std::vector<KTIconPackListItem> after;
    source->enumeratePacksUsingBlock([&](const KTIconPackListItem& item, bool*) { after.push_back(item); });
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].folder, cache + "/Retro");
}

TEST_F(IconPackLists, APackBelowItsListedVersionIsFetchedOnlyWhenTheEntryChanges)
{
    // The archive holds version 1 while the list promises 2. Compared by version alone, the folder
    // would look outdated after each download and be fetched without end.
    const std::string sha = publishArchive("Retro", "good", 1);
    publish({{"Retro", 2, sha}});
    auto mpack = latest();
    ASSERT_TRUE(mpack);
    auto items = walk(*mpack);
    ASSERT_TRUE(items.at(0).remote);
    ASSERT_TRUE(arrive(*items[0].remote));
    ASSERT_EQ(items[0].remote->folder(), cache + "/Retro");
    // Reloads: the same entry takes the folder although its own version is 1.
    for (int reload = 0; reload < 2; ++reload) {
        auto again = walk(*mpack);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].folder, cache + "/Retro");
    }
    // The two reloads took the folder, so the count stays at the one download made by arrive.
    EXPECT_EQ(requestsFor("/packs/Retro.zip"), 1u);
    // A new digest, or a new version, is fetched again.
    const std::string other = publishArchive("Retro", "good", 3);
    // The first entry changes just the digest and keeps version 2; the second has that same digest
    // with version 4. Either change must make the pack remote again.
    for (const Entry& changed : {Entry{"Retro", 2, other}, Entry{"Retro", 4, other}}) {
        publish({changed});
        // Two calls are expected, the cached list and then the changed one, and the check below
        // has to use the second.
        auto fresh = fetch(2);
        ASSERT_FALSE(fresh.empty());
        ASSERT_TRUE(fresh.back());
        auto listed = walk(*fresh.back());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_TRUE(listed[0].remote) << changed.version;
    }
}

TEST_F(IconPackLists, AnArchiveWhoseDigestDiffersIsNeitherStoredNorExtracted)
{
    publishArchive("Retro");
    // The archive is served intact, so the digest in the list is the only thing that does not
    // match.
    publish({{"Retro", 1, std::string(64, 'e')}});
    auto mpack = latest();
    ASSERT_TRUE(mpack);
    auto remote = walk(*mpack).at(0).remote;
    ASSERT_TRUE(remote);
    // Taken after the list has been fetched, so the list's own cache file is part of both listings
    // and does not show up as a change.
    const auto before = velmora_test::tree_listing(home);
    remote->iconInfo();
    // arrive would run into its time limit here, because the pack goes on counting as downloading
    // until a retry. The warning is the sign that the attempt has ended.
    ASSERT_TRUE(velmora_test::runLoopUntil(
        *ns::RunLoop::main(), [&] { return !log->linesStartingWith(KT::log::level_warning, "Failed to download pack").empty(); },
        std::chrono::seconds(20)));
    EXPECT_TRUE(remote->isDownloading()) << "kept for the retry after the back-off";
    EXPECT_EQ(remote->folder(), "");
    EXPECT_EQ(velmora_test::tree_listing(home), before);
}

TEST_F(IconPackLists, ACorruptArchiveLeavesThePackWithoutIcons)
{
    // The digest is that of the damaged bytes, so the download is accepted and the failure comes
    // from the extraction.
    const std::string sha = publishArchive("Retro", "corrupt");
    publish({{"Retro", 1, sha}});
    auto mpack = latest();
    ASSERT_TRUE(mpack);
    auto remote = walk(*mpack).at(0).remote;
    ASSERT_TRUE(remote);
    const auto before = velmora_test::tree_listing(home);
    ASSERT_TRUE(arrive(*remote));
    EXPECT_EQ(remote->folder(), "");
    // Without a folder, the name falls back to the one in the list.
    EXPECT_EQ(remote->name(), "Retro listed");
    EXPECT_EQ(log->linesStartingWith(KT::log::level_warning, "Failed to extract pack archive at").size(), 1u);
    // Both the downloaded archive and the temporary extraction folder must be gone again for the
    // listings to agree.
    EXPECT_EQ(velmora_test::tree_listing(home), before);
}

TEST_F(IconPackLists, HostileArchivesWriteNothingOutsideTheCache)
{
    struct Case {
        const char* kind;
        const char* reason;
    };
    // Each reason is part of a message from the extraction code. The figures are the default
    // limits: 2000 entries, and 64 << 20, which is 67108864 bytes.
    const Case cases[] = {
        {"dotdot", "not inside the folder"},        {"absolute", "not inside the folder"},
        {"symlink", "neither a plain file nor a folder"}, {"device", "neither a plain file nor a folder"},
        {"othertop", "not inside the folder"},      {"many", "more than 2000 entries"},
        {"huge", "expands to more than 67108864 bytes"},
    };
    // An older copy is present throughout, so the cases also show that a refused archive does not
    // cost the user the pack already there.
    cachePack("Retro", 1);
    for (const auto& c : cases) {
        const std::string sha = publishArchive("Retro", c.kind);
        publish({{"Retro", 2, sha}});
        auto mpack = latest();
        ASSERT_TRUE(mpack) << c.kind;
        auto remote = walk(*mpack).at(0).remote;
        ASSERT_TRUE(remote) << c.kind;
        const auto before = velmora_test::tree_listing(home);
        ASSERT_TRUE(arrive(*remote)) << c.kind;
        EXPECT_EQ(remote->folder(), "") << c.kind;
        EXPECT_EQ(velmora_test::tree_listing(home), before) << c.kind << ": the cache and the home are as they were";
        EXPECT_FALSE(std::filesystem::exists(home + "/escaped")) << c.kind;
        const auto lines = log->linesStartingWith(KT::log::level_warning, "Failed to extract pack archive at");
        ASSERT_FALSE(lines.empty()) << c.kind;
        // Earlier cases have left their warnings in the log, so the last line is the one that
        // belongs to this case.
        EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    }
    // The older copy is still the one in the cache.
    EXPECT_EQ(velmora_test::readFile(cache + "/Retro/en.lproj/Info.plist").find("<integer>1</integer>") != std::string::npos, true);
}

TEST(PackArchives, AGoodArchiveReplacesTheOlderCopyWithTheUsersModes)
{
    ScratchDir dir{"iconmere-archive"};
    ::mkdir(dir.file("cache").c_str(), 0700);
    // The umask decides the final modes, so it is fixed for the comparison: 022 leaves 0755 and
    // 0644 unchanged.
    const mode_t saved = ::umask(022);
    // The first round installs into an empty cache, the second has to move version 1 aside and
    // replace it.
    for (int version : {1, 2}) {
        makeZip(dir.file("p.zip"), "good", "Retro", version);
        std::string why;
        ASSERT_EQ(KTExtractPackArchive(dir.file("p.zip"), dir.file("cache"), "Retro", &why), dir.file("cache/Retro")) << why;
    }
    const auto listing = velmora_test::tree_listing(dir.file("cache"), "%y %m");
    std::vector<std::string> names;
    // The first five characters hold the type and the mode, as in "d 755", and the path is cut
    // down to the part below the cache.
    for (const auto& [path, what] : listing) names.push_back(path.substr(dir.file("cache").size()) + " " + what.substr(0, 5));
    ::umask(saved);
    // The list is complete, so a leftover ".extract-" folder or the older copy inside it would
    // make the comparison fail.
    EXPECT_EQ(names, (std::vector<std::string>{"/Retro d 755", "/Retro/Icons d 755", "/Retro/Icons/a.png f 644",
                                               "/Retro/en.lproj d 755", "/Retro/en.lproj/Info.plist f 644"}));
    EXPECT_NE(velmora_test::readFile(dir.file("cache/Retro/en.lproj/Info.plist")).find("<integer>2</integer>"), std::string::npos);
    // A name that is not one plain component is refused before anything is read.
    std::string why;
    // The archive is the good one from above, so the name alone must cause the refusal.
    EXPECT_EQ(KTExtractPackArchive(dir.file("p.zip"), dir.file("cache"), "../Retro", &why), "");
}

} // namespace
