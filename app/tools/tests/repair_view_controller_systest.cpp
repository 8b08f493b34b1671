// The checker's page on loop devices through velmorad's test build, which
// runs the real fsck_hfs on damaged HFS+ images: the failing step of a
// verify with its lines, the Repair the failed verify offers, run on the
// same volume, and a rebuild; the independent HFS+ checker and sleuthkit
// say whether the volume was mended and every file can still be read. A
// LUKS container read by the real disk model shows the locked entry, and
// a wrong passphrase typed for "Unlock…" is refused with velmorad's answer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/presentation/status_content.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/presentation/tool_page_support.h"
#include "app/tool_selection.h"
#include "app/tools/repair_view_controller.h"
#include "daemon/server/tests/support/hfs_damage.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "uikit/progress_view.h"

namespace {

using namespace velmorad_test;

using hfs_damage::addToFileCount;
using hfs_damage::addToFreeCount;

QString titleOf(const QVariant& entry)
{
    return entry.toMap().value(QString::fromLatin1(VLContentAttributedStringValueKey)).value<ns::AttributedString>().string();
}
unsigned statusOf(const QVariant& entry) { return entry.toMap().value(QString::fromLatin1(VLContentStatusKey)).toUInt(); }

std::string describe(const QVariantList& content)
{
    std::string out;
    for (const auto& e : content) out += "[" + std::to_string(statusOf(e)) + "] " + titleOf(e).toStdString() + "\n";
    return out;
}

// The files of the image's root folder as sleuthkit lists them, read back
// with icat: name → bytes.
std::map<std::string, std::string> readEveryFile(const std::string& image)
{
    std::map<std::string, std::string> files;
    const std::string listing = velmora_test::command_output("fls -f hfs " + velmora_test::shell_quote(image));
    // "r/r 21:\tname"
    static const std::regex row(R"(^r/r (\d+):\t(.+)$)");
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row) || m[2].str().front() == '$') continue;
        files[m[2].str()] = velmora_test::command_output("icat -f hfs " + velmora_test::shell_quote(image) + " " +
                                                         m[1].str());
    }
    return files;
}

class RepairPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"fsck_hfs", FSCK_HFS_PROGRAM}});
        useOperationDefaults();
    }
    void TearDown() override
    {
        pages_.clear();
        loop_.reset();
        PageOnVelmorad::TearDown();
    }

    // A journaled HFS+ image of 8 MiB holding the files, then damaged.
    std::string hfsImage(const std::string& name, const std::map<std::string, std::string>& files,
                         void (*damage)(const std::string&))
    {
        newfs_hfs::format_options options;
        options.journaled = true;
        const std::string image = hfs_test::make_hfs_image(images_, name, 8 << 20, options);
        if (image.empty()) return {};
        std::vector<std::string> add = {hfs_test::hfsplus_check(), "addfiles", image};
        for (const auto& [file, bytes] : files) {
            velmora_test::writeFile(images_.file(file), bytes);
            add.push_back(images_.file(file));
        }
        const auto added = hfs_test::run(add);
        EXPECT_EQ(added.status, 0) << added.out << added.err;
        EXPECT_EQ(readEveryFile(image), files) << "the files before the damage";
        if (damage) damage(image);
        EXPECT_NE(hfs_test::run({hfs_test::hfsplus_check(), "check", image}).status, 0) << "the oracle sees no damage";
        return image;
    }

    // The image on a loop device served by velmorad; its volume, or null
    // with the reason in why_ (empty: a failure was reported).
    std::shared_ptr<KTMedia> serve(const std::string& image)
    {
        loop_ = velmora_test::loop_device::attach(image, why_);
        if (!loop_) return nullptr;
        startDaemon();
        if (!connectProxy()) return nullptr;
        return volumeOf(loop_->name(), image);
    }

    // The volume as the disk model gives it: its size and free blocks as
    // the independent checker reads them from the header.
    static std::shared_ptr<KTMedia> volumeOf(const std::string& name, const std::string& image)
    {
        const auto info = hfs_test::checker_info(image);
        const auto number = [&](const char* key) {
            auto found = info.find(key);
            return found == info.end() ? std::int64_t{0} : std::stoll(found->second);
        };
        const std::int64_t blockSize = number("blockSize");
        const std::int64_t blocks = number("totalBlocks");
        const std::int64_t freeBlocks = number("freeBlocks");
        EXPECT_GT(blockSize, 0) << "no block size in the checker's info";
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.e_size = static_cast<std::uint64_t>(blockSize * blocks);
            f.e_volName = "Damaged";
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_probedAttributes.set("fsBlockSize", blockSize);
            f.e_probedAttributes.set("fsFreeBlockCount", freeBlocks);
        });
        return media;
    }

    std::shared_ptr<VLRepairViewController> page(const char* tool, const std::shared_ptr<KTMedia>& media)
    {
        auto p = VLToolViewController::create<VLRepairViewController>(tool);
        p->setRepresentedObject(VLRepresentedObject(media));
        window_.show(p->view());
        pages_.push_back(p);
        return p;
    }

    // Runs the page's tool to its end.
    static void runToEnd(const std::shared_ptr<VLRepairViewController>& p)
    {
        p->runTool();
        ASSERT_TRUE(p->checkTask()) << "the run did not start: " << describe(p->statusContent());
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !p->busy(); }, 120000ms)) << "the run ends";
    }

    hfs_test::scratch_dir images_;
    media_test::NoHomeOrApplicationVolume noHome_;
    toolpage_test::PageWindow window_;
    std::vector<std::shared_ptr<VLRepairViewController>> pages_;
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::string why_;
};

// A failed verify shows the failing step as an error with the checker's
// lines under it and closes with the check's error; its button offers
// Repair, whose selection names the same volume, and the Repair run there
// leaves a volume the independent checker finds clean, with every file
// readable as it was.
TEST_F(RepairPageOnADevice, AFailedVerifyOffersRepairWhichMendsTheVolumeAndKeepsTheFiles)
{
    if (IsSkipped()) return;
    const std::map<std::string, std::string> files = {
        {"notes.txt", "the notes of a damaged volume\n"},
        {"data.bin", std::string(70000, 'd') + "end"},
    };
    const std::string image = hfsImage("free-count.img", files, addToFreeCount);
    ASSERT_FALSE(image.empty());
    auto media = serve(image);
    if (!media && !why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(media);

    auto verify = page(VLVerifyToolID, media);
    runToEnd(verify);
    auto check = verify->checkTask();
    ASSERT_TRUE(check->hasError()) << "the damaged volume passed its check";
    const QVariantList& content = verify->statusContent();
    SCOPED_TRACE(describe(content));
    // Steps: the checker's "Checking …" lines; one of them failed, with the
    // checker's lines beneath its title.
    int failing = -1;
    for (int i = 0; i < content.size(); ++i) {
        if (statusOf(content[i]) == VLStatusItemStatusError && titleOf(content[i]).contains(QStringLiteral("\n\n"))) {
            failing = i;
            break;
        }
    }
    ASSERT_GE(failing, 0) << "no failing step with its lines";
    const QString failed = titleOf(content[failing]);
    EXPECT_TRUE(failed.startsWith(QStringLiteral("Checking"))) << failed.toStdString();
    EXPECT_FALSE(failed.section(QStringLiteral("\n\n"), 1).trimmed().isEmpty());
    for (int i = 0; i < failing; ++i)
        EXPECT_EQ(statusOf(content[i]), VLStatusItemStatusSuccess) << titleOf(content[i]).toStdString();
    // The check's own verdict closes the list.
    EXPECT_EQ(statusOf(content.last()), VLStatusItemStatusError);
    EXPECT_EQ(titleOf(content.last()).toStdString(), check->lastErrorInfo());
    EXPECT_EQ(velmora_test::saveScreenshots(*verify->view(), "pages", "consistency-check-failed-device").size(), 4u);

    // The button offers Repair; pressed, it selects Repair for this volume.
    EXPECT_EQ(verify->buttonTitle().toStdString(), VLToolRegistry::shortNameOfTool(VLRepairToolID));
    std::vector<ns::Dict> selections;
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        velmora::kVLSelectToolNotification, nullptr, nullptr,
        [&](const ns::Notification& n) { selections.push_back(n.userInfo()); });
    verify->progressButton()->click();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].string(velmora::kVLSelectionToolKey).value_or(""), VLRepairToolID);
    EXPECT_EQ(selections[0].string(velmora::kVLSelectionDeviceKey).value_or(""), loop_->name());
    EXPECT_EQ(selections[0].boolean(velmora::kVLSelectionAutoRunKey), std::optional<bool>(true));
    toolpage_test::settle();
    EXPECT_EQ(verify->buttonTitle(), verify->defaultButtonTitle()) << "the button's own title again";

    // The selection's tool on the selection's volume.
    auto repair = page(selections[0].string(velmora::kVLSelectionToolKey)->c_str(), media);
    EXPECT_FALSE(repair->isVerify());
    EXPECT_FALSE(repair->isRebuild());
    runToEnd(repair);
    EXPECT_FALSE(repair->checkTask()->hasError()) << repair->checkTask()->lastErrorInfo() << "\n"
                                                  << describe(repair->statusContent());
    EXPECT_EQ(dynamic_cast<VLRepairTask*>(repair->checkTask().get()) != nullptr, true);
    // The repair's own steps, each closed (what it found and mended stays
    // under the step that found it).
    ASSERT_FALSE(repair->statusContent().isEmpty());
    EXPECT_TRUE(titleOf(repair->statusContent().first()).startsWith(QStringLiteral("Checking")))
        << describe(repair->statusContent());
    for (const auto& entry : repair->statusContent())
        EXPECT_NE(statusOf(entry), VLStatusItemStatusBusy) << titleOf(entry).toStdString();
    EXPECT_EQ(repair->progressView()->description().toStdString(),
              VLToolRegistry::nameOfTool(VLRepairToolID) + " completed successfully.");

    loop_.reset();
    const auto after = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(readEveryFile(image), files);
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", image, name}).out, bytes) << name;
}

// A rebuild where it is worth it (a small volume in real use) runs the
// repair and the catalog rebuild: clean afterwards, the files whole.
TEST_F(RepairPageOnADevice, ARebuildOfAVolumeInUseRunsAndKeepsTheFiles)
{
    if (IsSkipped()) return;
    const std::map<std::string, std::string> files = {
        {"a.txt", "first file\n"}, {"b.txt", "second file\n"}, {"c.bin", std::string(20000, 'c')}};
    const std::string image = hfsImage("file-count.img", files, addToFileCount);
    ASSERT_FALSE(image.empty());
    auto media = serve(image);
    if (!media && !why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(media);
    ASSERT_TRUE(VLRepairViewController::rebuildWorthIt(media->usedSize(), media->size()))
        << media->usedSize() << " of " << media->size();

    auto rebuild = page(VLRebuildCatalogToolID, media);
    EXPECT_TRUE(rebuild->progressButton()->isEnabled());
    EXPECT_NE(rebuild->progressView()->description().toStdString(), kVLRepairMinimalUsageText);
    runToEnd(rebuild);
    EXPECT_FALSE(rebuild->checkTask()->hasError()) << rebuild->checkTask()->lastErrorInfo() << "\n"
                                                   << describe(rebuild->statusContent());
    EXPECT_EQ(rebuild->progressView()->description().toStdString(),
              VLToolRegistry::nameOfTool(VLRebuildCatalogToolID) + " completed successfully.");

    loop_.reset();
    const auto after = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(readEveryFile(image), files);
}

constexpr char kRightPassphrase[] = "repair right 41c9e0";
constexpr char kWrongPassphrase[] = "repair wrong 8d2f17";

// A LUKS container on a loop device, as the real disk model reads it: the
// page says it must be unlocked first and offers "Unlock…", which asks the
// disk model for the passphrase; velmorad refuses a wrong one, and the
// failure the model reports carries velmorad's own answer. Unlocking with
// the right one needs device-mapper.
TEST_F(RepairPageOnADevice, ALockedLUKSVolumeOffersUnlockAndAWrongPassphraseIsRefused)
{
    if (IsSkipped()) return;
    const std::string image = dir_.file("luks.img");
    velmora_test::writeFile(image, std::string(20 << 20, '\0'));
    const int formatted = std::system(("printf %s '" + std::string(kRightPassphrase) +
                                       "' | cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 "
                                       "--pbkdf-force-iterations 1000 -q --key-file=- " +
                                       velmora_test::shell_quote(image) + " >/dev/null 2>&1")
                                          .c_str());
    if (formatted != 0) GTEST_SKIP() << "cryptsetup luksFormat refused here";
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string name = loop->name();
    const std::string uuid =
        velmora_test::trimmed(velmora_test::command_output("cryptsetup luksUUID " + loop->device()));
    const auto mapping = [uuid] { return "luks-" + uuid; };
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    // The process's disk model, as the application has it: requests go to
    // velmorad, the passphrase comes from the user (here the test).
    std::vector<std::string> toGive = {kWrongPassphrase};
    int asked = 0;
    KTMediaControllerOptions options;
    options.requests = VLMakeDaemonDiskRequests();
    options.smartQuery = [](const std::string&) { return -2; };
    options.passphraseFor = [&](const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)> answer) {
        ++asked;
        answer(diskarb::secret(toGive.at(0)));
    };
    ASSERT_TRUE(KTMediaController::setSharedOptions(options)) << "the disk model was made before";
    std::error_code ec;
    auto controller = KTMediaController::mediaController(&ec);
    ASSERT_TRUE(controller) << ec.message();
    std::shared_ptr<KTMedia> media;
    ASSERT_TRUE(runUntil([&] { return (media = controller->mediaWithBSDName(name)) != nullptr; }, 20000ms));
    ASSERT_TRUE(runUntil([&] { return media->isEncrypted() && !media->uuidString().empty(); }, 20000ms));
    EXPECT_EQ(media->uuidString(),
              velmora_test::trimmed(velmora_test::command_output("blkid -p -s UUID -o value " + loop->device())));

    for (const char* tool : {VLVerifyToolID, VLRepairToolID, VLRebuildCatalogToolID}) {
        SCOPED_TRACE(tool);
        auto p = page(tool, media);
        EXPECT_TRUE(p->isLocked());
        const QVariantList& content = p->statusContent();
        ASSERT_FALSE(content.isEmpty());
        EXPECT_EQ(titleOf(content.last()).toStdString(), kVLRepairLockedText) << describe(content);
        EXPECT_EQ(p->buttonTitle().toStdString(), "Unlock…");
        EXPECT_TRUE(p->progressButton()->isEnabled());
    }
    auto p = pages_.back();

    std::vector<ns::Dict> failures;
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationOpFailure, nullptr, nullptr, [&](const ns::Notification& n) {
            auto failed = n.objectAs<KTMedia>();
            if (failed && failed->bsdName() == name) failures.push_back(n.userInfo());
        });
    p->progressButton()->click();
    ASSERT_TRUE(runUntil([&] { return !failures.empty(); }, 30000ms)) << "no answer to the unlock";
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(p->checkTask()) << "nothing was checked";
    // velmorad's answer to the same passphrase, asked directly.
    const ns::Dict reply = proxy->callDictionary(
        "unlockDisk:", ns::Dict{{"dev", name}, {"passphrase", ns::Data(std::string_view(kWrongPassphrase))}});
    ASSERT_EQ(reply.int64("status"), std::optional<std::int64_t>(diskarb::unix_status(EACCES)))
        << "velmorad took the wrong passphrase";
    ASSERT_FALSE(reply.string("text").value_or("").empty());
    EXPECT_EQ(failures[0].int64(kExtMediaKeyOpFailureError),
              std::optional<std::int64_t>(static_cast<std::int32_t>(diskarb::kNotPrivilegedStatus)));
    EXPECT_EQ(failures[0].string(kExtMediaKeyOpFailureErrorString), "Not authorized");
    EXPECT_EQ(failures[0].string(kExtMediaKeyOpFailureReason), reply.string("text"));
    // Still locked: the page offers the unlock again.
    EXPECT_EQ(p->buttonTitle().toStdString(), "Unlock…");
    EXPECT_EQ(titleOf(p->statusContent().last()).toStdString(), kVLRepairLockedText);
    EXPECT_NE(velmora_test::trimmed(velmora_test::command_output("cryptsetup status " + mapping() +
                                                                 " >/dev/null 2>&1; echo $?")),
              "0")
        << "a mapping is active";

    // The right passphrase: velmorad maps the volume, which needs
    // device-mapper.
    toGive = {kRightPassphrase};
    failures.clear();
    p->progressButton()->click();
    const bool active = runUntil(
        [&] {
            return !failures.empty() || velmora_test::trimmed(velmora_test::command_output(
                                            "cryptsetup status " + mapping() + " >/dev/null 2>&1; echo $?")) == "0";
        },
        30000ms);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(active) << "no answer to the second unlock";
    EXPECT_EQ(asked, 2);
    const std::string opened =
        velmora_test::trimmed(velmora_test::command_output("cryptsetup status " + mapping() + " >/dev/null 2>&1; echo $?"));
    if (opened != "0") {
        ASSERT_FALSE(failures.empty());
        EXPECT_NE(failures[0].int64(kExtMediaKeyOpFailureError),
                  std::optional<std::int64_t>(static_cast<std::int32_t>(diskarb::kNotPrivilegedStatus)))
            << "the right passphrase was refused";
        GTEST_SKIP() << "device-mapper refused the unlock here: "
                     << failures[0].string(kExtMediaKeyOpFailureReason).value_or("(no reason)");
    }
    // Unlocked (the empty container holds no file system to mount).
    std::system(("cryptsetup close " + mapping() + " >/dev/null 2>&1").c_str());
}

} // namespace
