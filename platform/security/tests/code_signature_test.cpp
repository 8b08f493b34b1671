// Signing bundle folders and verifying them, whole or item by item, with
// sha256sum, find, plistutil and openssl as independent checks of what was
// written.
#include "platform/security/code_signature.h"
#include "platform/security/tests/signing_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace {

using security::SignatureStatus;
using signing_test::readFile;
using signing_test::run;
using signing_test::TempDir;
using signing_test::writeFile;

namespace fs = std::filesystem;

// Signs bundle folders and checks what verification says of them, untouched and after changes. The
// fixture makes and signs a sample bundle for each of its tests; the table-driven tests copy it
// for every case, make one change and compare the status with the listed one. A tree that differs
// from its manifest gives modified, an item of a kind that cannot be signed gives unsafeItem, and
// a signature that does not fit the manifest or the key gives badSignature. Several tests set
// another program's view beside the library's, so that signing and verifying cannot merely agree
// with each other.
std::string hex(const security::Digest256& digest)
{
    std::ostringstream out;
    for (auto b : digest)
        out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    return out.str();
}

// Throws because the fixture calls it from a member initialiser, where an ASSERT cannot be used;
// gtest reports the exception as a failure of the test.
security::PrivateKey buildKey()
{
    std::string why;
    auto key = security::PrivateKey::fromPEMFile(VELMORA_SIGNING_KEY_PATH, &why);
    if (!key)
        throw std::runtime_error("the build's signing key: " + why);
    return *key;
}

// Each test gets a bundle of its own in its own temporary folder, so a test may damage it freely.
class CodeSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle = dir / "Sample.app";
        signing_test::makeBundle(bundle);
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a
        // signed bundle as given.
        ASSERT_TRUE(security::signBundle(bundle, key, &why)) << why;
    }

    // Checks against the built-in key only. Tests that need another key call verifyCodeSignature
    // themselves.
    security::VerificationResult verify(const std::string& path) const
    {
        return security::verifyCodeSignature(path, security::builtInPublicKey());
    }

    TempDir dir;
    std::string bundle;
    // Initialised when the fixture is constructed, which is before SetUp signs with it.
    security::PrivateKey key = buildKey();
};

TEST_F(CodeSignature, BuiltInKeyIsTheBuildsKey)
{
    std::string why;
    auto publicKey = security::PublicKey::fromPEMFile(VELMORA_SIGNING_PUBLIC_KEY_PATH, &why);
    ASSERT_TRUE(publicKey) << why;
    // Three copies of one key could drift apart: the one the library carries, the public key file
    // and the public half of the signing key. If the first differed from the last, bundles signed
    // by the fixture would be refused.
    EXPECT_EQ(security::builtInPublicKey(), *publicKey);
    EXPECT_EQ(security::builtInPublicKey(), key.publicKey());
}

TEST_F(CodeSignature, ManifestListsEveryItemAsFindAndSha256sumSeeThem)
{
    auto result = verify(bundle);
    ASSERT_TRUE(result.ok()) << result.reason;
    ASSERT_TRUE(result.manifest);
    const auto& m = *result.manifest;

    // find's view of the tree: kind, path, link target.
    auto listing = run({"find", bundle, "-mindepth", "1", "-printf", "%y\\t%P\\t%l\\n"});
    ASSERT_EQ(listing.status, 0);
    std::set<std::string> files, folders;
    std::map<std::string, std::string> links;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The line is cut at its first two tabs. Only links have a third field, so a file's line
        // ends in a tab and its target comes out empty.
        std::string kind = line.substr(0, line.find('\t'));
        std::string rest = line.substr(line.find('\t') + 1);
        std::string path = rest.substr(0, rest.find('\t'));
        std::string target = rest.substr(rest.find('\t') + 1);
        // The manifest cannot hold its own digest, nor that of a signature made over it
        // afterwards, so both are left out on find's side too. The folder they lie in is not
        // skipped and must be listed.
        if (path == security::kManifestPath || path == security::kSignaturePath)
            continue;
        if (kind == "f")
            files.insert(path);
        else if (kind == "d")
            folders.insert(path);
        else if (kind == "l")
            links[path] = target;
        else
            ADD_FAILURE() << line;
    }
    // Equality works in both directions: an item the manifest leaves out fails as surely as one it
    // invents.
    EXPECT_EQ(folders, std::set<std::string>(m.folders.begin(), m.folders.end()));
    std::set<std::string> listedFiles;
    for (const auto& [path, digest] : m.files) {
        listedFiles.insert(path);
        EXPECT_EQ(hex(digest), signing_test::sha256sum(bundle + "/" + path)) << path;
    }
    EXPECT_EQ(files, listedFiles);
    std::map<std::string, std::string> listedLinks(m.links.begin(), m.links.end());
    EXPECT_EQ(links, listedLinks);
    // No file's path gives an empty folder away, so it has to be listed in its own right. The
    // cases that add or remove an empty folder rely on this.
    EXPECT_TRUE(folders.count("Contents/Resources/Empty"));
}

TEST_F(CodeSignature, SignatureIsAStandardEd25519SignatureOfTheManifestFile)
{
    std::string resources = bundle + "/" + security::kManifestPath;
    std::string signature = bundle + "/" + security::kSignaturePath;
    EXPECT_EQ(fs::file_size(signature), security::kEd25519SignatureLength);
    // With -rawin openssl takes the file itself and not a digest of it, as Ed25519 signs the
    // message whole. Status 0 also shows that the signature file holds the bare signature, without
    // any wrapping.
    EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", VELMORA_SIGNING_PUBLIC_KEY_PATH,
                   "-sigfile", signature, "-in", resources})
                  .status,
              0);
    // The manifest is a binary property list that another reader accepts.
    EXPECT_EQ(readFile(resources).substr(0, 8), "bplist00");
    auto xml = run({"plistutil", "-i", resources, "-f", "xml"});
    if (xml.status != 0) // older plistutil: converts binary to XML by default
        xml = run({"plistutil", "-i", resources});
    ASSERT_EQ(xml.status, 0);
    // One path from Files and one target from Links are looked up in the other reader's text,
    // which shows that the entries can be read and not just the header.
    EXPECT_NE(xml.output.find("<key>Contents/MacOS/Sample</key>"), std::string::npos) << xml.output;
    EXPECT_NE(xml.output.find("<string>../Info.plist</string>"), std::string::npos);
}

// What a change to a signed bundle does to the check of the whole bundle.
struct Change {
    const char* name;
    // Makes the change; false when the machine does not allow it.
    std::function<bool(const std::string& bundle, const std::string& outside)> apply;
    // Expected from the library and, by its statusName, in the signing tool's error text.
    SignatureStatus expected;
};

// Changes a single bit and keeps the length, so only the content can give the change away. An
// offset at or past the end writes nothing and returns false, which ChangesToASignedBundle takes
// for a change that could not be made.
bool flipByte(const std::string& path, std::size_t offset)
{
    std::string bytes = readFile(path);
    if (offset >= bytes.size())
        return false;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    writeFile(path, bytes);
    return true;
}

// Each entry is applied to a new copy of the signed bundle, so changes do not build on one
// another. The second argument is the path of a file beside that copy, for the links that lead out
// of it.
const Change kChanges[] = {
    {"unchanged", [](auto&, auto&) { return true; }, SignatureStatus::valid},
    {"one byte of a resource", [](auto& b, auto&) { return flipByte(b + "/Contents/Resources/BOM.plist", 3); },
     SignatureStatus::modified},
    {"last byte of a large file",
     [](auto& b, auto&) { return flipByte(b + "/Contents/Library/LaunchServices/com.example.tool", 69999); },
     SignatureStatus::modified},
    {"an empty file filled",
     [](auto& b, auto&) {
         // An empty file has a digest like any other, so filling it is noticed in the same way as
         // an edit.
         writeFile(b + "/Contents/Resources/empty.txt", "x");
         return true;
     },
     SignatureStatus::modified},
    {"a file added",
     [](auto& b, auto&) {
         writeFile(b + "/Contents/Resources/extra.txt", "extra");
         return true;
     },
     SignatureStatus::modified},
    {"an empty file added",
     [](auto& b, auto&) {
         // Neither a hidden name nor a lack of content may let an added file go unnoticed.
         writeFile(b + "/Contents/MacOS/.hidden", "");
         return true;
     },
     SignatureStatus::modified},
    {"a file removed", [](auto& b, auto&) { return fs::remove(b + "/Contents/Resources/en.lproj/Localizable.strings"); },
     SignatureStatus::modified},
    {"an empty folder added", [](auto& b, auto&) { return fs::create_directory(b + "/Contents/Plugins"); },
     SignatureStatus::modified},
    {"an empty folder removed", [](auto& b, auto&) { return fs::remove(b + "/Contents/Resources/Empty"); },
     SignatureStatus::modified},
    {"a file beside the signature",
     [](auto& b, auto&) {
         // The signature's own folder is not exempt: only the manifest and the signature may be
         // there without being listed.
         writeFile(b + "/Contents/_CodeSignature/CodeDirectory", "x");
         return true;
     },
     SignatureStatus::modified},
    {"a file at the bundle's top",
     [](auto& b, auto&) {
         // This lies beside Contents and not inside it, so the case shows that the bundle is
         // covered from its top.
         writeFile(b + "/README", "x");
         return true;
     },
     SignatureStatus::modified},
    {"a link retargeted inside the bundle",
     [](auto& b, auto&) {
         fs::remove(b + "/Contents/Resources/Info");
         // The new target exists inside the bundle, so the link is acceptable in itself; what no
         // longer agrees is the target recorded for it.
         fs::create_symlink("../MacOS/Sample", b + "/Contents/Resources/Info");
         return true;
     },
     SignatureStatus::modified},
    {"a file replaced by a link to a copy",
     [](auto& b, auto&) {
         fs::copy_file(b + "/Contents/Resources/BOM.plist", b + "/Contents/BOM.copy");
         fs::remove(b + "/Contents/Resources/BOM.plist");
         // Read through the link, the bytes are still the signed ones. What has changed is the
         // kind of the item, and BOM.copy is new.
         fs::create_symlink("../BOM.copy", b + "/Contents/Resources/BOM.plist");
         return true;
     },
     SignatureStatus::modified},
    {"a folder replaced by a file",
     [](auto& b, auto&) {
         fs::remove(b + "/Contents/Resources/Empty");
         // The path stays the same and only the kind changes, so comparing names alone would not
         // notice it.
         writeFile(b + "/Contents/Resources/Empty", "");
         return true;
     },
     SignatureStatus::modified},
    {"a link to a file outside",
     [](auto& b, auto& outside) {
         fs::remove(b + "/Contents/Resources/Info");
         // Resources lies two folders below the bundle's top, so the third ".." arrives in the
         // scratch folder, where the outside file is.
         fs::create_symlink("../../../" + fs::path(outside).filename().string(), b + "/Contents/Resources/Info");
         // exists follows the link, so this confirms that it really reaches the outside file and
         // does not dangle.
         return fs::exists(b + "/Contents/Resources/Info");
     },
     SignatureStatus::unsafeItem},
    {"an absolute link",
     [](auto& b, auto& outside) {
         // The link is also absent from the manifest, yet the expected status is unsafeItem: an
         // item that could not be signed at all is reported as that and not as a mere addition.
         fs::create_symlink(outside, b + "/Contents/Resources/abs");
         return true;
     },
     SignatureStatus::unsafeItem},
    {"a link that leaves through another link",
     [](auto& b, auto& outside) {
         // "up" leads to the bundle's top, legitimately; "Via" then goes one
         // above it. Read as text alone, "up/../x" would stay inside. ("Via"
         // sorts before "up", so it is met before the added "up" is.)
         fs::create_symlink("../..", b + "/Contents/Resources/up");
         fs::create_symlink("up/../" + fs::path(outside).filename().string(), b + "/Contents/Resources/Via");
         // The system resolves the chain here: "up" is the bundle's top, its parent is the scratch
         // folder, and the outside file lies there. The case counts only if it ends at that file.
         auto real = fs::canonical(b + "/Contents/Resources/Via");
         return real == fs::canonical(outside);
     },
     SignatureStatus::unsafeItem},
    {"a FIFO added",
     [](auto& b, auto&) { return ::mkfifo((b + "/Contents/Resources/pipe").c_str(), 0644) == 0; },
     SignatureStatus::unsafeItem},
    {"a file replaced by a FIFO",
     [](auto& b, auto&) {
         fs::remove(b + "/Contents/Resources/empty.txt");
         // The manifest lists this path as a file, but a plain open of a FIFO for reading waits
         // for a writer. The kind has to be settled before anything is read, or the check would
         // hang.
         return ::mkfifo((b + "/Contents/Resources/empty.txt").c_str(), 0644) == 0;
     },
     SignatureStatus::unsafeItem},
    {"a device node added",
     [](auto& b, auto&) {
         // This is Linux's null device, which reads as empty; without a look at its kind it would
         // pass for an empty file.
         return ::mknod((b + "/Contents/Resources/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
     },
     SignatureStatus::unsafeItem},
    {"a socket added",
     [](auto& b, auto&) {
         std::string path = b + "/Contents/s";
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path is a short fixed array and the strcpy below does not check its length. The
         // comparison is >= because the closing zero needs room too; a long temporary path gets
         // the case skipped.
         if (path.size() >= sizeof address.sun_path)
             return false;
         std::strcpy(address.sun_path, path.c_str());
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         // Binding is what creates the socket's node in the file system. The node outlives the
         // descriptor closed next, so verification still meets it.
         bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return ok;
     },
     SignatureStatus::unsafeItem},
    {"the signature damaged",
     [](auto& b, auto&) { return flipByte(b + "/" + security::kSignaturePath, 10); }, SignatureStatus::badSignature},
    {"the signature cut short",
     [](auto& b, auto&) {
         // One byte less than the 64 of an Ed25519 signature.
         fs::resize_file(b + "/" + security::kSignaturePath, 63);
         return true;
     },
     SignatureStatus::badSignature},
    {"the signature made longer",
     [](auto& b, auto&) {
         // The first 64 bytes are still the right signature, so a reader that took just those
         // would accept the file; its whole length has to count.
         writeFile(b + "/" + security::kSignaturePath, readFile(b + "/" + security::kSignaturePath) + "x");
         return true;
     },
     SignatureStatus::badSignature},
    {"the manifest edited", [](auto& b, auto&) { return flipByte(b + "/" + security::kManifestPath, 40); },
     SignatureStatus::badSignature},
    {"the signature removed", [](auto& b, auto&) { return fs::remove(b + "/" + security::kSignaturePath); },
     SignatureStatus::notSigned},
    {"the manifest removed", [](auto& b, auto&) { return fs::remove(b + "/" + security::kManifestPath); },
     SignatureStatus::notSigned},
    {"the signature folder a link to a copy",
     [](auto& b, auto& outside) {
         std::string copy = fs::path(outside).parent_path().string() + "/sigcopy";
         fs::copy(b + "/" + security::kCodeSignatureFolder, copy);
         fs::remove_all(b + "/" + security::kCodeSignatureFolder);
         // The copy holds the same two files, so reading through the link would find a good
         // signature. The folder has to be a real one inside the bundle.
         fs::create_directory_symlink(copy, b + "/" + security::kCodeSignatureFolder);
         return true;
     },
     SignatureStatus::notSigned},
};

TEST_F(CodeSignature, ChangesToASignedBundle)
{
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.name);
        TempDir scratch;
        std::string copy = scratch / "Sample.app";
        std::string outside = scratch / "secret";
        writeFile(outside, "not part of the bundle");
        // Without copy_symlinks the copy would follow the links and put what they lead to in their
        // place, and even the unchanged case would fail.
        fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (!change.apply(copy, outside)) {
            // mknod needs a privilege the machine may not grant.
            std::cout << "[ SKIPPED  ] " << change.name << ": " << std::strerror(errno) << "\n";
            continue;
        }
        auto result = verify(copy);
        EXPECT_EQ(result.status, change.expected)
            << security::statusName(result.status) << ": " << result.reason;
        // A manifest is handed out only with a valid result, so a caller cannot go on to use the
        // entries of a bundle that was refused.
        EXPECT_EQ(result.manifest.has_value(), change.expected == SignatureStatus::valid);
        if (change.expected != SignatureStatus::valid) {
            EXPECT_FALSE(result.reason.empty());
        }

        // The signing tool's check says the same, and why on stderr.
        std::string errors;
        auto tool = run({VELMORA_CODESIGN_TOOL, "verify", copy}, &errors);
        // Status 1 means that the check failed; a bad command line gives 2, as
        // SigningToolSignsWithTheBuildsKey expects.
        EXPECT_EQ(tool.status, change.expected == SignatureStatus::valid ? 0 : 1) << errors;
        if (change.expected != SignatureStatus::valid) {
            EXPECT_NE(errors.find(security::statusName(change.expected)), std::string::npos) << errors;
        }
    }
}

TEST_F(CodeSignature, SigningAgainAfterAnInterruptedSigning)
{
    // The temporary files the signature files are written through, as a
    // signing stopped half-way leaves them.
    writeFile(bundle + "/Contents/_CodeSignature/.CodeResources.new", "partial");
    writeFile(bundle + "/Contents/_CodeSignature/.CodeSignature.new", "partial");
    // Leftovers beside the signature count as added files, so the bundle stays modified until the
    // next signing clears them away.
    EXPECT_EQ(verify(bundle).status, SignatureStatus::modified);
    std::string why;
    ASSERT_TRUE(security::signBundle(bundle, key, &why)) << why;
    auto result = verify(bundle);
    EXPECT_TRUE(result.ok()) << result.reason;
    // The path is handed over as $0, so the shell does not parse it. -A lists dot files, which is
    // what the leftovers are.
    auto left = run({"sh", "-c", "ls -A \"$0\" | sort", bundle + "/Contents/_CodeSignature"});
    EXPECT_EQ(left.output, "CodeResources\nCodeSignature\n");
}

TEST_F(CodeSignature, SignedByAnotherKey)
{
    TempDir keys;
    ASSERT_EQ(run({VELMORA_CODESIGN_TOOL, "genkey", keys / "other.pem", keys / "other.pub"}).status, 0);
    ASSERT_EQ(run({VELMORA_CODESIGN_TOOL, "sign", "--key", keys / "other.pem", bundle}).status, 0);

    auto result = verify(bundle);
    // No file has changed since this signing, so the status speaks of the key alone. An item
    // inside the bundle gets the same answer as the whole.
    EXPECT_EQ(result.status, SignatureStatus::badSignature) << result.reason;
    EXPECT_EQ(verify(bundle + "/Contents/MacOS/Sample").status, SignatureStatus::badSignature);
    EXPECT_EQ(run({VELMORA_CODESIGN_TOOL, "verify", bundle}).status, 1);

    // The same bundle is valid for the other key, as openssl agrees.
    std::string why;
    auto other = security::PublicKey::fromPEMFile(keys / "other.pub", &why);
    ASSERT_TRUE(other) << why;
    EXPECT_TRUE(security::verifyCodeSignature(bundle, *other).ok());
    EXPECT_EQ(run({VELMORA_CODESIGN_TOOL, "verify", "--pubkey", keys / "other.pub", bundle}).status, 0);
    EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", keys / "other.pub", "-sigfile",
                   bundle + "/" + security::kSignaturePath, "-in", bundle + "/" + security::kManifestPath})
                  .status,
              0);
}

TEST_F(CodeSignature, SigningToolSignsWithTheBuildsKey)
{
    TempDir scratch;
    std::string other = scratch / "Other.app";
    signing_test::makeBundle(other);
    // makeBundle only builds the tree. A bundle that was never signed is told apart from one
    // changed after signing.
    EXPECT_EQ(verify(other).status, SignatureStatus::notSigned);
    ASSERT_EQ(run({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, other}).status, 0);
    auto result = verify(other);
    EXPECT_TRUE(result.ok()) << result.reason;
    // Signing again after a change makes the bundle valid again.
    writeFile(other + "/Contents/Resources/added.txt", "new");
    EXPECT_EQ(verify(other).status, SignatureStatus::modified);
    // The manifest is made anew from the tree, so added.txt is now listed, and the old signature
    // need not be removed first.
    ASSERT_EQ(run({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, other}).status, 0);
    EXPECT_TRUE(verify(other).ok());
    // Bad command lines.
    EXPECT_EQ(run({VELMORA_CODESIGN_TOOL}).status, 2);
    // Leaving out --key is a usage error with status 2, while a key file that does not exist, as
    // on the next line, is a failure of the work itself with status 1.
    EXPECT_EQ(run({VELMORA_CODESIGN_TOOL, "sign", other}).status, 2);
    EXPECT_EQ(run({VELMORA_CODESIGN_TOOL, "sign", "--key", scratch / "none.pem", other}).status, 1);
}

// Items inside the bundle: what is checked is the signature and that item.
struct ItemCase {
    const char* name;
    const char* item; // relative to the bundle
    // May be null, which leaves the copy as it was signed.
    std::function<void(const std::string& bundle)> change;
    SignatureStatus expected;
};

// Asked for by name, an added file is notSigned and not modified, since no entry covers it, and a
// removed one is notFound. A link and the manifest file are notSigned even when unchanged, because
// neither has a digest. A folder answers for what lies below it, but not for the files beside it.
const ItemCase kItems[] = {
    {"a tool, unchanged", "Contents/Library/LaunchServices/com.example.tool", nullptr, SignatureStatus::valid},
    {"a tool, changed", "Contents/Library/LaunchServices/com.example.tool",
     [](auto& b) { flipByte(b + "/Contents/Library/LaunchServices/com.example.tool", 0); }, SignatureStatus::modified},
    {"a tool, while another file changed", "Contents/Library/LaunchServices/com.example.tool",
     [](auto& b) { flipByte(b + "/Contents/Resources/BOM.plist", 0); }, SignatureStatus::valid},
    {"a tool replaced by a link to a copy", "Contents/Library/LaunchServices/com.example.tool",
     [](auto& b) {
         std::string tool = b + "/Contents/Library/LaunchServices/com.example.tool";
         fs::copy_file(tool, b + "/Contents/copy");
         fs::remove(tool);
         // LaunchServices is two folders below Contents, so "../../copy" leads to Contents/copy,
         // which has the tool's signed bytes. The answer is notSigned all the same, because the
         // item itself is now a link.
         fs::create_symlink("../../copy", tool);
     },
     SignatureStatus::notSigned},
    {"a file added after signing", "Contents/Resources/new.txt",
     [](auto& b) { writeFile(b + "/Contents/Resources/new.txt", "n"); }, SignatureStatus::notSigned},
    {"a file removed", "Contents/Resources/BOM.plist", [](auto& b) { fs::remove(b + "/Contents/Resources/BOM.plist"); },
     SignatureStatus::notFound},
    {"a signed link", "Contents/Resources/Info", nullptr, SignatureStatus::notSigned},
    {"a folder, unchanged", "Contents/Resources", nullptr, SignatureStatus::valid},
    {"a folder with a file added", "Contents/Resources",
     [](auto& b) { writeFile(b + "/Contents/Resources/en.lproj/more.strings", ""); }, SignatureStatus::modified},
    {"a folder with a file removed", "Contents/Resources/en.lproj",
     [](auto& b) { fs::remove(b + "/Contents/Resources/en.lproj/Localizable.strings"); }, SignatureStatus::modified},
    {"a folder while a file beside it changed", "Contents/Resources/en.lproj",
     [](auto& b) { flipByte(b + "/Contents/Resources/BOM.plist", 0); }, SignatureStatus::valid},
    {"the manifest itself", security::kManifestPath, nullptr, SignatureStatus::notSigned},
    {"the signature damaged", "Contents/MacOS/Sample",
     [](auto& b) { flipByte(b + "/" + security::kSignaturePath, 0); }, SignatureStatus::badSignature},
};

TEST_F(CodeSignature, ItemsInsideASignedBundle)
{
    for (const auto& c : kItems) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        std::string copy = scratch / "Sample.app";
        fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (c.change)
            c.change(copy);
        // Given a full path, the library has to find the enclosing bundle by itself, whereas
        // verifyBundleItem below is told which one it is. Both ways must reach the same status.
        auto result = verify(copy + "/" + c.item);
        EXPECT_EQ(result.status, c.expected) << security::statusName(result.status) << ": " << result.reason;
        if (c.expected != SignatureStatus::notFound) {
            // The bundle path comes back resolved, so comparing it with the path as written would
            // fail wherever the temporary folder is reached through a link.
            EXPECT_EQ(result.bundlePath, fs::canonical(copy).string());
            EXPECT_EQ(result.itemPath, c.item);
        }
        auto direct = security::verifyBundleItem(copy, c.item, security::builtInPublicKey());
        EXPECT_EQ(direct.status, c.expected) << direct.reason;
    }
}

TEST_F(CodeSignature, LinksAmongTheFoldersAboveTheItem)
{
    // Given as a full path, the folders above the item are resolved as the
    // system resolves them: through the signed link "Current" the item is
    // en.lproj's file, which the signature covers.
    auto result = verify(bundle + "/Contents/Resources/Current/Localizable.strings");
    EXPECT_TRUE(result.ok()) << result.reason;
    // The item is reported under its resolved path, without "Current", which is the path the
    // manifest lists.
    EXPECT_EQ(result.itemPath, "Contents/Resources/en.lproj/Localizable.strings");
    // Named relative to the bundle, an item must be reached through real
    // folders of the bundle.
    auto direct = security::verifyBundleItem(bundle, "Contents/Resources/Current/Localizable.strings",
                                             security::builtInPublicKey());
    EXPECT_EQ(direct.status, SignatureStatus::notSigned) << direct.reason;
    // A path with ".." or a leading slash is turned down and not tidied up, although both of these
    // would lead to Info.plist. The last check shows that the plain spelling passes.
    EXPECT_EQ(security::verifyBundleItem(bundle, "Contents/../Contents/Info.plist", security::builtInPublicKey()).status,
              SignatureStatus::notSigned);
    EXPECT_EQ(security::verifyBundleItem(bundle, "/Contents/Info.plist", security::builtInPublicKey()).status,
              SignatureStatus::notSigned);
    EXPECT_TRUE(security::verifyBundleItem(bundle, "Contents/Info.plist", security::builtInPublicKey()).ok());
}

TEST_F(CodeSignature, PathsThatNameNoSignedItem)
{
    struct Case {
        std::string path;
        SignatureStatus expected;
    };
    writeFile(dir / "loose.txt", "not in a bundle");
    fs::create_symlink(bundle, dir / "Link.app");
    const Case cases[] = {
        {dir / "missing.app", SignatureStatus::notFound},
        {bundle + "/Contents/MacOS/missing", SignatureStatus::notFound},
        {"", SignatureStatus::notFound},
        {dir / "loose.txt", SignatureStatus::notSigned},
        {dir.path(), SignatureStatus::notSigned},
        {"/", SignatureStatus::notSigned},
        // The item itself is never followed, even to a good bundle.
        {dir / "Link.app", SignatureStatus::notSigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(verify(c.path).status, c.expected) << verify(c.path).reason;
    }
    // Relative paths with "." and "..", a trailing slash and file URLs name
    // the same bundle.
    std::string cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is changed only for the relative
    // paths. The checks in between use EXPECT, so a failed one still reaches the line that puts it
    // back.
    fs::current_path(dir.path());
    EXPECT_TRUE(verify("Sample.app").ok());
    EXPECT_TRUE(verify("./Sample.app/Contents/../Contents/MacOS/Sample").ok());
    EXPECT_TRUE(verify("Sample.app/").ok());
    fs::current_path(cwd);
    EXPECT_TRUE(verify("file://" + bundle).ok());
    // %2E stands for a dot, so the URL has to be decoded to en.lproj before the path is looked up.
    EXPECT_TRUE(verify("file://" + bundle + "/Contents/Resources/en%2Elproj/Localizable.strings").ok());
    // Not reached through a link on the way in the bundle (checked as such
    // above); a link among the folders above the bundle is fine.
    fs::create_directory_symlink(dir.path(), dir / "alias");
    EXPECT_TRUE(verify(dir / "alias/Sample.app/Contents/MacOS/Sample").ok());
}

TEST_F(CodeSignature, ManifestChecksBytesReadIntoMemory)
{
    const std::string item = "Contents/Library/LaunchServices/com.example.tool";
    auto result = verify(bundle + "/" + item);
    ASSERT_TRUE(result.ok()) << result.reason;
    ASSERT_TRUE(result.manifest);
    std::string bytes = readFile(bundle + "/" + item);
    // matches takes the buffer and does not read the file again, so the answer is about the very
    // bytes the caller holds.
    EXPECT_TRUE(result.manifest->matches(item, bytes.data(), bytes.size()));
    ASSERT_TRUE(result.manifest->digestOf(item));
    EXPECT_EQ(hex(*result.manifest->digestOf(item)), signing_test::sha256sum(bundle + "/" + item));
    bytes.back() ^= 1;
    EXPECT_FALSE(result.manifest->matches(item, bytes.data(), bytes.size()));
    // This removes the byte altered above, so what remains is a true beginning of the signed file,
    // one byte short.
    bytes.pop_back();
    EXPECT_FALSE(result.manifest->matches(item, bytes.data(), bytes.size()));
    // A folder and a link have no digest and so match nothing, not even zero bytes. empty.txt does
    // match zero bytes, because it is listed with their digest.
    EXPECT_FALSE(result.manifest->matches("Contents/Resources", "", 0));
    EXPECT_FALSE(result.manifest->matches("Contents/Resources/Info", "", 0));
    EXPECT_TRUE(result.manifest->matches("Contents/Resources/empty.txt", "", 0));
}

TEST(CodeSigning, RefusesBundlesItCannotCoverSafely)
{
    auto key = buildKey();
    struct Case {
        const char* name;
        std::function<bool(const std::string& bundle)> make;
    };
    // The first four are items that verification reports as unsafeItem. Signing must refuse them
    // too, or it would turn out bundles that fail their own check.
    const Case cases[] = {
        {"a link leading out", [](auto& b) {
             fs::create_symlink("../../..", b + "/Contents/Resources/out");
             return true;
         }},
        {"an absolute link", [](auto& b) {
             fs::create_symlink("/etc/hostname", b + "/Contents/Resources/host");
             return true;
         }},
        {"a link leaving through another link", [](auto& b) {
             fs::create_symlink("../..", b + "/Contents/Resources/up");
             fs::create_symlink("up/../elsewhere", b + "/Contents/Resources/via");
             return true;
         }},
        {"a FIFO", [](auto& b) { return ::mkfifo((b + "/Contents/fifo").c_str(), 0600) == 0; }},
        {"folders nested too deep", [](auto& b) {
             std::string path = b + "/Contents";
             // The added steps come to just 280 characters, well within the system's limit on
             // paths, so what is refused is the depth and not the length.
             for (int i = 0; i < 140; ++i)
                 path += "/d";
             return fs::create_directories(path);
         }},
        {"a name that is not UTF-8", [](auto& b) {
             // Linux accepts these bytes in a file name, but 0xff and 0xfe never occur in UTF-8,
             // so the name could not be listed as text.
             writeFile(b + "/Contents/bad\xff\xfe", "x");
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        std::string bundle = scratch / "Sample.app";
        signing_test::makeBundle(bundle);
        ASSERT_TRUE(c.make(bundle));
        std::string why;
        EXPECT_FALSE(security::signBundle(bundle, key, &why));
        EXPECT_FALSE(why.empty());
        // A refusal must not leave a signature file behind, or the bundle would look as if it had
        // been signed.
        EXPECT_FALSE(fs::exists(bundle + "/" + security::kSignaturePath));
    }
    // A bundle path that is a link, or names no folder.
    TempDir scratch;
    signing_test::makeBundle(scratch / "Real.app");
    fs::create_directory_symlink(scratch / "Real.app", scratch / "Link.app");
    std::string why;
    // The link leads to a bundle that could be signed, so it is the link itself that is refused.
    // The last check makes sure that nothing was written through it into Real.app.
    EXPECT_FALSE(security::signBundle(scratch / "Link.app", key, &why));
    EXPECT_FALSE(security::signBundle(scratch / "None.app", key, &why));
    EXPECT_FALSE(fs::exists(scratch / "Real.app/Contents/_CodeSignature"));
}

TEST(CodeSigning, SignsAFolderWithoutContents)
{
    TempDir scratch;
    std::string bundle = scratch / "Bare";
    fs::create_directory(bundle);
    writeFile(bundle + "/file", "data");
    std::string why;
    ASSERT_TRUE(security::signBundle(bundle, buildKey(), &why)) << why;
    auto result = security::verifyCodeSignature(bundle, security::builtInPublicKey());
    ASSERT_TRUE(result.ok()) << result.reason;
    // The folder held one file, and signing had to create Contents for its own two. Those two stay
    // out of the manifest, hence a count of 1, but the new folder is in the tree that verification
    // walks and so must be listed.
    EXPECT_EQ(result.manifest->files.size(), 1u);
    EXPECT_TRUE(result.manifest->folders.count("Contents"));
}

} // namespace
