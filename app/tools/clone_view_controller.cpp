/*
 * Runs the page that clones a disk or volume onto another drive or into a disk image. The
 * chooser's picks are filtered by size and type rules, and the chosen target passes through
 * questions to the user before a start. A start swaps the chooser for a list of steps, may verify
 * the source first, and then begins the clone task, whose steps come back through a delegate that
 * holds the page weakly. When a run ends without error and the continuous option is ticked, a copy
 * set is stored for the pair. resetState returns the page to choosing and forgets the remembered
 * pair.
 */
#include "app/tools/clone_view_controller.h"

#include <sys/statvfs.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QPalette>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/application.h"
#include "app/clone/clone_task.h"
#include "app/clone/clone_trace.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_sets.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/gui/gui_application.h"
#include "base/byte_values.h"
#include "base/file_extensions.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "platform/volumes/mount_table.h"
#include "tasks/gui/task_default_ui_delegate.h"
#include "tasks/media_rules.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/extensions.h"
#include "uikit/progress_view.h"

namespace {

// Adds a tenth, rounded to the nearest byte: 1000 becomes 1100. Callers cap the result at the size
// of the source, because a copy never needs more than the source itself holds.
std::uint64_t withHeadroom(std::uint64_t used)
{
    return used + static_cast<std::uint64_t>(std::llround(static_cast<double>(used) * 0.1));
}

std::string bytesText(std::uint64_t bytes) { return KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(); }

// Prefers the name of the volume over that of the disk it sits on, and falls back to the medium's
// own name when it has no volume proxy. A null medium gives an empty string, so callers can pass
// mediaObject() unchecked.
std::string volumeNameOf(const KTMediaRef& media)
{
    if (!media) return {};
    const auto volume = media->volumeProxy();
    return volume ? volume->displayName() : media->displayName();
}

std::string bsdNameOf(const KTMediaRef& media) { return media ? media->bsdName() : std::string(); }

std::string tildePath(const std::string& path)
{
    const QString home = QDir::homePath();
    const QString p = QString::fromStdString(path);
    if (!home.isEmpty() && home != QLatin1String("/") && (p == home || p.startsWith(home + QLatin1Char('/'))))
        return (QLatin1Char('~') + p.mid(home.size())).toStdString();
    return path;
}

// The copy-set manager of the user, or null when it cannot be made (no
// data folder, an unsafe folder).
VL::BackupSetChangeManager* copySetManager(std::string* failure = nullptr)
{
    try {
        return &VL::BackupSetChangeManager::instance();
    } catch (const std::exception& e) {
        // A caller that passes failure gets the reason and does its own reporting; for the others
        // it is traced here, so the reason is not lost either way.
        if (failure) *failure = e.what();
        else VLCloneTrace(3, "CC: no copy-set manager: %@", std::string(e.what()));
        return nullptr;
    }
}

// A UUID text a copy set can name a volume by.
bool usableUUID(const std::string& text) { return text.size() >= 32; }

// Kept untranslated; postFailure passes it through VLLocalized when the message is shown.
constexpr char kSyncFailedTitle[] = "Automatic Clone Synchronization Failed";

// Finds the set that pairs the source's volume with the target's storage. A missing proxy, an
// empty UUID, a manager that cannot be made and a lookup that throws all give null, so callers
// read each of them as "this pair is not synchronised". A non-null result therefore also proves
// that both proxies exist, which cloneToTarget relies on.
std::shared_ptr<KT::BackupSet> existingCopySet(const KTMediaRef& source, const KTMediaRef& target)
{
    if (!source || !target) return nullptr;
    const auto volume = source->volumeProxy();
    const auto storage = target->storageProxy();
    if (!volume || !storage || storage->uuidString().empty()) return nullptr;
    auto* manager = copySetManager();
    if (!manager) return nullptr;
    try {
        return VLCopySetForMedia(volume, storage, *manager);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The sets that read from the target (a target drive that is itself a
// synchronised source).
std::vector<std::shared_ptr<KT::BackupSet>> copySetsReadingFrom(const KTMediaRef& target)
{
    // The lookup goes by the storage proxy, as in existingCopySet, and a null target becomes a
    // null volume, for which the list is empty.
    return VLCopySetsForVolume(target ? target->storageProxy() : nullptr);
}

// Builds one row of the step list. The "__task" entry carries the instance ID of the task, which
// is how updateTaskStatusEntryForID finds the row again when that task reports later.
QVariantMap statusEntry(const std::string& title, int status, const std::string& instanceID)
{
    QVariantMap entry;
    entry[QString::fromLatin1(VLContentAttributedStringValueKey)] =
        QVariant::fromValue(VLStatusTitles::statusTitleWithString(QString::fromStdString(title)));
    entry[QString::fromLatin1(VLContentStatusKey)] = status;
    entry[QStringLiteral("__task")] = QString::fromStdString(instanceID);
    return entry;
}

} // namespace

// Matches sets by the volume's UUID. A null volume, an empty UUID and an exception from the
// manager all give an empty list, so an empty result can also mean that the sets could not be
// read.
std::vector<std::shared_ptr<KT::BackupSet>> VLCopySetsForVolume(const KTMediaRef& volume)
{
    if (!volume) return {};
    try {
        auto& manager = VL::BackupSetChangeManager::instance();
        const std::string uuid = volume->uuidString();
        if (uuid.empty()) return {};
        return manager.setsReferencing(uuid.c_str());
    } catch (const std::exception&) {
        return {};
    }
}

// What the clone task asks the page, and the steps it reports.
class VLClonePageTaskDelegate : public VLCloneTaskDelegate {
public:
    // The page owns this delegate through taskDelegate_, so a strong reference back would keep
    // both alive for good. Once the page is gone the two questions are answered with false and the
    // reports are dropped.
    explicit VLClonePageTaskDelegate(std::weak_ptr<VLCloneViewController> page) : page_(std::move(page)) {}
    bool usingCopySet() override
    {
        auto page = page_.lock();
        return page && page->usingCopySet();
    }
    bool prefersFileCopy() override
    {
        auto page = page_.lock();
        return page && page->prefersFileCopy();
    }
    void taskDidRun(const ns::Notification& n) override
    {
        if (auto page = page_.lock()) page->taskDidRun(n);
    }
    void taskMessage(const ns::Notification& n) override
    {
        if (auto page = page_.lock()) page->taskMessage(n);
    }
    void taskDidFinish(const ns::Notification& n) override
    {
        if (auto page = page_.lock()) page->taskDidFinish(n);
    }
    void taskDidTerminate(const ns::Notification& n) override
    {
        if (auto page = page_.lock()) page->taskDidTerminate(n);
    }

private:
    // Locked anew in each call, so the page cannot vanish in the middle of one.
    std::weak_ptr<VLCloneViewController> page_;
};

// The factory hands the page out in a shared_ptr. That is needed, since taskDelegate, loadToolView
// and startAction call shared_from_this, which throws for an object that no shared_ptr owns.
void VLCloneViewController::registerPageClass()
{
    VLToolViewController::registerToolViewControllerClass(
        VLCloneToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLCloneViewController>(toolID);
        });
}

// The chooser is shared and may outlive the page, so its two links back, the delegate and the sort
// comparator, are cut here.
VLCloneViewController::~VLCloneViewController()
{
    if (chooser_) {
        chooser_->setDelegate({});
        chooser_->setMediaSortComparator(nullptr);
    }
}

// A provider set on the page wins over the application's shared one. The rules and the filter ask
// through here so that they judge the same set of media.
std::shared_ptr<KTMediaProvider> VLCloneViewController::provider() const
{
    if (provider_) return provider_;
    return KTMediaController::mediaProvider();
}

// Made on first use and not in a constructor, where shared_from_this does not work yet. The same
// object is then handed to the verify task and to the clone task, so the steps of both end up in
// one list.
std::shared_ptr<VLCloneTaskDelegate> VLCloneViewController::taskDelegate()
{
    if (!taskDelegate_)
        taskDelegate_ = std::make_shared<VLClonePageTaskDelegate>(
            std::static_pointer_cast<VLCloneViewController>(shared_from_this()));
    return taskDelegate_;
}

// --- sizes and rules ------------------------------------------------------------------------

std::uint64_t VLCloneViewController::minimumDiskSizeForSource(const KTMediaRef& source)
{
    if (!source) return 0;
    const std::uint64_t size = source->size();
    if (source->APFSReferenceContainer() || source->APFS()) {
        std::uint64_t used = 0;
        for (const auto& volume : source->userAccessibleVolumes()) {
            // The use of an unmounted volume is not counted on, so one such volume makes the whole
            // container count as full. The break keeps later volumes from adding to that figure.
            if (!volume->isMounted()) {
                used = size;
                break;
            }
            used += volume->usedSize();
        }
        // The reserve is added after the cap, so the result can exceed the source's size by that
        // much. With volumes using 100 and 50 GB in a 500 GB container, the result is 165 GB plus
        // the reserve.
        return std::min(withHeadroom(used), size) + kPartitionMapReserve;
    }
    const auto volume = source->volumeProxy();
    const std::uint64_t volumeSize = volume ? volume->size() : size;
    const std::uint64_t volumeUsed = volume ? volume->usedSize() : 0;
    // Space on the disk beyond the volume, such as other partitions, counts as used in full. The
    // comparison comes first because the sizes are unsigned, and a volume reported larger than its
    // disk would wrap to a huge number.
    const std::uint64_t outside = size > volumeSize ? size - volumeSize : 0;
    const std::uint64_t used = outside + volumeUsed;
    // Example: a 500 GB disk with a 400 GB volume using 100 GB has 100 GB outside, so 200 GB count
    // as used and 220 GB are asked for. A volume that is completely full gets no headroom: 100 GB
    // outside plus 400 GB used give 500 GB.
    std::uint64_t minimum = volumeUsed < volumeSize ? std::min(withHeadroom(used), size) : used;
    // A logical volume's copy also takes in further partitions, which its own size does not cover.
    // They count at full size, and the source itself is skipped so that it is not counted twice.
    if (source->isLogicalVolume())
        for (const auto& part : source->volumePartitionsForCopying())
            if (part && part != source) minimum += part->size();
    return minimum;
}

std::uint64_t VLCloneViewController::minimumDiskSize() const { return minimumDiskSizeForSource(mediaObject()); }

// Compares by family, HFS with HFS or Windows with Windows. A volume in neither family matches
// nothing, not even another of its own kind, so typeTest refuses it as a volume-to-volume pair.
bool VLCloneViewController::volumesMatchInType(KTMedia& a, KTMedia& b)
{
    return (a.isHFS() && b.isHFS()) || (a.isWindowsFS() && b.isWindowsFS());
}

bool VLCloneViewController::fileCopyIsSupported() const { return VLCloneTask::isFileCopySupported(mediaObject()); }

bool VLCloneViewController::diskImageCopyIsSupported() const
{
    return VLCloneTask::isDiskImageCopySupported(mediaObject());
}

// The continuous option stands for the wish to copy by files. Before loadToolView has made the
// check box the answer is false.
bool VLCloneViewController::prefersFileCopy() const
{
    return continuousCloneButton_ && continuousCloneButton_->isChecked();
}

// True when a medium is chosen, the box is ticked and the pair already has a set. The set lookup
// comes last since it has to go through the manager. The clone task asks this through the
// delegate.
bool VLCloneViewController::usingCopySet() const
{
    const auto chosen = chooser_ ? chooser_->chosenMedia() : nullptr;
    return chosen && prefersFileCopy() && existingCopySet(mediaObject(), chosen);
}

// Decides whether a candidate is offered as a target, and why. The rules run from general
// exclusions to the four pairings of whole disk and volume, and the first one that applies
// decides. The record is text for the trace; an outcome with an empty record is hidden without a
// trace.
VLCloneViewController::FilterOutcome VLCloneViewController::filterCandidate(const KTMediaRef& T)
{
    const auto S = mediaObject();
    if (!S || !T) return {};
    const auto ignored = [](const std::string& name, const std::string& why) {
        return FilterOutcome{false, VLFormat("ignored %@ -- %@", {name, why})};
    };
    const auto storage = T->storageProxy();
    const auto exclusions = VLMediaChooserViewController::standardExclusionsForMedia(S, provider());
    // Sparse-backed media and APFS containers are turned away here, before the pairings, so the
    // rules below need not consider them.
    if (exclusions.count(T) || T->hasSparseBackingStore() || T->APFSReferenceContainer())
        return ignored(storage ? storage->displayName() : T->displayName(), "pre-excluded");
    // Whether the source can be copied file by file steers several rules below. A source that is
    // neither a whole disk nor HFS and cannot be file-copied has no way to be cloned, so each
    // candidate is refused, with the source named in the record.
    const bool fc = fileCopyIsSupported();
    if (!fc && !S->isWholeDisk() && !S->isHFS()) return ignored(S->displayName(), "source volume does not support FS copy");
    const std::string name = volumeNameOf(T);
    // A target of exactly the minimum size passes: with a minimum of 220 GB, 220 GB is allowed and
    // anything smaller is not. The minimum is computed anew for each candidate.
    const auto sizeTest = [&]() -> FilterOutcome {
        const std::uint64_t minimum = minimumDiskSize();
        if (minimum > T->size())
            return ignored(name, VLFormat("too small: %@ > %@", {std::to_string(minimum), std::to_string(T->size())}));
        return {true, VLFormat("allowed %@", {name})};
    };
    // The type is compared before the size, so the record of a volume that fails both gives the
    // type as the reason.
    const auto typeTest = [&](KTMedia& sourceVolume) -> FilterOutcome {
        if (volumesMatchInType(sourceVolume, *T)) return sizeTest();
        return ignored(name, "volume type does not match");
    };
    // Disk to disk. Two or more source volumes would need a partition map on the target, which is
    // not laid out on a logical volume. Without file copying the blocks are copied raw, so a
    // 512-byte source is not offered a 4096-byte target.
    if (S->isWholeDisk() && T->isWholeDisk()) {
        if (T->isLogicalVolume() && S->userAccessibleVolumes().size() >= 2)
            return ignored(name, "won't partition logical target");
        if (fc || S->devBlockSize() == T->devBlockSize()) return sizeTest();
        return ignored(name, "block size does not match (raw copy)");
    }
    // Disk to volume works just for a file-copied disk with a single volume, whose contents can go
    // into one volume of a target that has others beside it. The type is then compared with that
    // single volume and not with the disk.
    if (S->isWholeDisk()) {
        const auto parent = T->parent();
        if (fc && S->userAccessibleVolumes().size() == 1 && parent && parent->userAccessibleVolumes().size() >= 2)
            return typeTest(*S->userAccessibleVolumes().front());
        return ignored(name, "no viable plan");
    }
    // Volume to whole disk: the type plays no part here, so the size alone decides. Logical
    // volumes go on to the volume rules below.
    if (T->isWholeDisk() && !T->isLogicalVolume()) return sizeTest();
    const auto parent = T->parent();
    // A volume that is alone on its parent is hidden without a record. Its disk, when it comes up
    // as a candidate of its own, is judged by the rule above, so the same drive is not listed
    // twice.
    if (parent && parent->userAccessibleVolumes().size() == 1) return {};
    return typeTest(*S);
}

// The chooser asks this for its candidates. An empty record means that there is nothing worth
// tracing, not that the medium is shown.
bool VLCloneViewController::chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef& media)
{
    const auto outcome = filterCandidate(media);
    if (!outcome.record.empty()) VLCloneTrace(6, "%@", outcome.record);
    return outcome.shown;
}

// A backup volume counts as dedicated when it has no parent or shares its parent with no other
// user volume. chooserOrder uses this to list such drives first.
bool VLCloneViewController::isDedicatedBackupDrive(const KTMediaRef& media)
{
    const auto storage = media ? media->storageProxy() : nullptr;
    if (!storage || !storage->isKestruneBackupVolume()) return false;
    const auto parent = storage->parent();
    return !parent || parent->userAccessibleVolumes().size() < 2;
}

// Sorts dedicated backup drives first where files can be copied, then larger media before smaller.
// Both arguments must be non-null.
bool VLCloneViewController::chooserOrder(const KTMediaRef& a, const KTMediaRef& b) const
{
    if (fileCopyIsSupported()) {
        const bool da = isDedicatedBackupDrive(a), db = isDedicatedBackupDrive(b);
        // Two dedicated drives compare as equal, false in both directions. Returning true for both
        // would break the strict ordering that a sort needs.
        if (da || db) return da && !db;
    }
    return a->size() > b->size();
}

// --- disk-image destination -----------------------------------------------------------------

VLCloneViewController::ImageDestination VLCloneViewController::probeImageDestination(const std::string& folder)
{
    ImageDestination out;
    std::error_code ec;
    const auto table = volumes::mount_table::read("/proc/self/mountinfo", ec);
    if (!ec)
        if (auto at = table.locate(folder, ec)) out.volumePath = at->mount.mount_point;
    struct statvfs st {};
    // f_bavail counts the blocks an ordinary user may still take, without those reserved for root.
    // It is measured in units of f_frsize, with f_bsize as the fallback when that is 0: 1000
    // blocks of 4096 bytes give 4,096,000 bytes.
    if (::statvfs(folder.c_str(), &st) == 0)
        out.available = static_cast<std::uint64_t>(st.f_bavail) * (st.f_frsize ? st.f_frsize : st.f_bsize);
    out.supportsLargeFiles = NSFileManager::volumeSupportsLargeFiles(folder);
    return out;
}

// Checks an image path in three steps: not on the source's own volume, enough room, and support
// for large files if the image may need it. The first failure decides the reason. The folder is
// what gets examined, so the file itself need not exist yet.
bool VLCloneViewController::validateDiskImagePath(const std::string& path, ns::Error* error) const
{
    // Lets each check refuse in one return statement. The error is filled in just when the caller
    // passed a place for it.
    const auto refuse = [error](int code, const std::string& reason) {
        if (error)
            *error = ns::Error(ns::NSPOSIXErrorDomain, code, ns::Dict{{ns::NSLocalizedFailureReasonErrorKey, reason}});
        return false;
    };
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A probe set on the page replaces the real one, so the rules can be run against made-up
    // destinations.
    const ImageDestination destination = imageProbe_ ? imageProbe_(folder) : probeImageDestination(folder);
    // Makes mount points comparable as text, so that /media/a/ and /media/a/./ both become
    // /media/a. The length test keeps the root from being stripped to an empty string. Symbolic
    // links are not resolved.
    const auto standard = [](const std::string& p) {
        std::string out = std::filesystem::path(p).lexically_normal().string();
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
    };
    const auto source = mediaObject();
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    const std::string sourceMount = sourceVolume ? sourceVolume->mountPoint() : std::string();
    // A destination whose volume is unknown is refused together with the source's own volume,
    // since it cannot be shown to be a different one. A source without a mount point cannot match,
    // so the comparison is skipped for it.
    if (!destination.volumePath || (!sourceMount.empty() && standard(sourceMount) == standard(*destination.volumePath)))
        return refuse(EINVAL, VLLocalized("The selected destination is the same as the source. Please select a "
                                          "destination on another drive."));
    // The free space must exceed the need, not just equal it, which is where the 1 in the message
    // comes from. With a need of 1000 bytes, 1000 available reports 1 byte missing and 400
    // available reports 601.
    const std::uint64_t need = minimumDiskSize() + kDiskImageSlack;
    if (destination.available <= need)
        return refuse(ENOSPC, VLFormat(VLLocalized("The selected destination is not large enough; another %@ is "
                                                   "needed. Please select another destination."),
                                       {bytesText(need + 1 - destination.available)}));
    // Goes by the planned need, slack included, so a destination limited in file size is refused
    // before the clone starts and not halfway through it.
    if (need >= kLargeFileLimit && !destination.supportsLargeFiles)
        return refuse(EPERM, VLLocalized("The selected destination does not support large files. Please select a "
                                         "destination on another drive."));
    return true;
}

// The chooser's form of the check: it reduces the error to the reason text and leaves why
// untouched when the path is accepted.
bool VLCloneViewController::validateURL(const std::string& path, std::string* why)
{
    ns::Error error;
    if (validateDiskImagePath(path, &error)) return true;
    if (why) *why = error.userInfo().string(ns::NSLocalizedFailureReasonErrorKey).value_or("");
    return false;
}

std::optional<std::string> VLCloneViewController::suggestedDiskImageName()
{
    return volumeNameOf(mediaObject());
}

// Advises picking a single volume when the source has several and cannot be copied by files,
// because a raw copy then needs a matching whole disk. In the other cases a drive of sufficient
// size is what is missing.
std::string VLCloneViewController::suitableDriveNotFoundDescription()
{
    const auto source = mediaObject();
    const std::string size = bytesText(minimumDiskSize());
    if (!fileCopyIsSupported() && source && source->userAccessibleVolumes().size() >= 2)
        return VLFormat(VLLocalized("A suitable destination drive could not be found, please select an individual "
                                    "volume or connect a new %@ drive."),
                        {size});
    return VLFormat(VLLocalized("A suitable destination drive could not be found, please connect a new %@ or larger "
                                "drive."),
                    {size});
}

// --- the page -------------------------------------------------------------------------------

void VLCloneViewController::loadToolView()
{
    statusContent_.clear();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("clonePage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    mainView_ = new QWidget(page);
    mainView_->setObjectName(QStringLiteral("cloneMainView"));
    auto* mainLayout = new QVBoxLayout(mainView_);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mainView_, 1);
    auto* options = new QHBoxLayout;
    options->setContentsMargins(0, 0, 0, 0);
    continuousCloneButton_ = new QCheckBox(VLLocalizedQString("Continuous Clone"), page);
    continuousCloneButton_->setObjectName(QStringLiteral("continuousClone"));
    continuousCloneButton_->setChecked(false);
    // Stays disabled until updateStateForSelectedTarget finds a pair that can be synchronised.
    continuousCloneButton_->setEnabled(false);
    options->addWidget(continuousCloneButton_);
    continuousHelpButton_ = new QToolButton(page);
    continuousHelpButton_->setObjectName(QStringLiteral("continuousCloneHelp"));
    continuousHelpButton_->setText(QStringLiteral("?"));
    continuousHelpButton_->setAccessibleName(VLLocalizedQString("Continuous Clone Help"));
    options->addWidget(continuousHelpButton_);
    options->addStretch(1);
    layout->addLayout(options);
    {
        // The connections belong to the page widget, whose life may differ from the controller's,
        // so the slots take a weak reference and do nothing once the controller is gone.
        std::weak_ptr<VLToolViewController> weakPage = weak_from_this();
        // clicked: the user's toggles only, never the page's own setChecked.
        QObject::connect(continuousCloneButton_, &QCheckBox::clicked, page, [weakPage] {
            if (auto self = std::static_pointer_cast<VLCloneViewController>(weakPage.lock()))
                self->handleContinuousCloneOptionChange();
        });
        QObject::connect(continuousHelpButton_, &QToolButton::clicked, page, [weakPage] {
            if (auto self = std::static_pointer_cast<VLCloneViewController>(weakPage.lock()))
                self->showContinuousCloneHelp();
        });
    }
    // The copy-set manager reloads its sets whenever a volume is mounted.
    try {
        VL::BackupSetChangeManager::startMountMon();
    } catch (const std::exception& e) {
        // The failure is just traced: cloning works without copy sets, and
        // updateStateForSelectedTarget tells the user when they are unavailable.
        VLCloneTrace(1, "Set ChangeManager exception: %@", std::string(e.what()));
    }

    chooser_ = std::make_shared<VLMediaChooserViewController>(provider_);
    auto self = std::static_pointer_cast<VLCloneViewController>(shared_from_this());
    chooser_->setDelegate(self);
    std::weak_ptr<VLCloneViewController> weak = self;
    // Without the page the order falls back to larger first, which is also chooserOrder's last
    // rule.
    chooser_->setMediaSortComparator([weak](const KTMediaRef& a, const KTMediaRef& b) {
        auto page = weak.lock();
        return page ? page->chooserOrder(a, b) : a->size() > b->size();
    });

    statusView_ = new VLStatusView(QRect(0, 0, 100, 100), toolViewTheme());
    statusView_->setObjectName(QStringLiteral("cloneSteps"));
    statusView_->setAccessibleName(QString::fromStdString(toolName()));
    auto* prototype = new VLStatusItemView;
    prototype->setControlSize(1);
    statusView_->setItemPrototype(prototype);
    statusView_->setSelectable(false);
    statusView_->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
    // Parked hidden in the page until startAction moves it into mainView_, so that it has an owner
    // from the start.
    statusView_->setParent(page);
    statusView_->hide();

    setToolView(page);
    setWantsAutoReset(true);
    resetState();
    // The Linux answer to the platform's startup-security notice: none is
    // shown for a clone (a cloned system starts through its own GRUB).
}

// Puts a widget into the main area. setParent hides a widget in Qt, so show must follow it.
// Without a main view or a widget nothing happens, so startAction can pass statusView_ unchecked.
void VLCloneViewController::addSubview(QWidget* view)
{
    if (!mainView_ || !view) return;
    view->setParent(mainView_);
    mainView_->layout()->addWidget(view);
    view->show();
    view->raise();
}

// A change of selection during a clone is ignored, because the reset would clear the step list and
// the pair that the running clone still needs at its end.
void VLCloneViewController::representedObjectDidChange()
{
    if (!busy()) resetState();
}

// Returns the page to choosing a destination. It can be called before loadToolView, in which case
// there is no chooser yet and nothing to reset. It does not look at busy(), so callers have to
// make sure that no clone is under way.
void VLCloneViewController::resetState()
{
    if (!chooser_) return;
    setDefaultButtonTitle();
    resetProgressState();
    if (statusView_) {
        statusView_->hide();
        if (mainView_) mainView_->layout()->removeWidget(statusView_);
    }
    statusContent_.clear();
    if (statusView_) statusView_->setContent({});
    QWidget* list = chooser_->view();
    if (list && list->parentWidget() != mainView_) addSubview(list);
    if (list) list->show();
    chooser_->setEnabled(true);
    chooser_->setDisplayNewDiskImageOption(diskImageCopyIsSupported());
    chooser_->reset();
    // With no target the continuous box ends up unticked and disabled whichever check stops first,
    // so a choice made for an earlier target does not carry over.
    updateStateForSelectedTarget(nullptr);
    cloneTask_.reset();
    // cloneDidTerminate takes a null source to mean that the page did not start the run itself, so
    // the pair of an earlier clone must not linger here.
    cloneSource_.reset();
    cloneTarget_.reset();
    cloneTargetPath_.clear();
}

// A page without a chosen target looks just as it does after the help closes, so both share one
// method.
void VLCloneViewController::resetProgressState() { helpViewDidHide(); }

// While the help is still showing, the button and text are left alone, as they belong to it then.
void VLCloneViewController::helpViewDidHide()
{
    if (!chooser_ || isHelpViewShowing()) return;
    if (auto* button = progressButton()) button->setEnabled(false);
    setProgressDescription(VLLocalized("Please select a destination from above or connect a new drive."));
}

QString VLCloneViewController::progressDescription()
{
    auto* progress = progressView();
    return progress ? progress->description() : QString();
}

void VLCloneViewController::setProgressDescription(const std::string& text)
{
    if (auto* progress = progressView()) progress->setDescription(QString::fromStdString(text));
}

// Follows each change of the choice, including its removal. A null medium does not yet mean that
// nothing is chosen: a disk image has no medium but does have a path, and the two must both be
// missing for the page to go back to its prompt.
void VLCloneViewController::chooserDidChooseMedia(VLMediaChooserViewController& chooser, const KTMediaRef& media)
{
    // A disk image arrives as a null medium, which leaves the continuous box disabled: only a pair
    // of media can be synchronised.
    if (!busy()) updateStateForSelectedTarget(media);
    if (!media && chooser.chosenDiskImageURL().empty()) {
        resetProgressState();
        return;
    }
    if (auto* button = progressButton()) button->setEnabled(true);
    const std::string target = media ? media->displayName() : tildePath(chooser.chosenDiskImageURL());
    setProgressDescription(VLFormat(VLLocalized("Click %@ to duplicate %@ to %@."),
                                    {defaultButtonTitle().toStdString(), volumeNameOf(mediaObject()), target}));
}

// --- starting -------------------------------------------------------------------------------

void VLCloneViewController::progressButtonClicked(QAbstractButton* sender)
{
    if (busy()) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    const auto source = mediaObject();
    if (!source || !chooser_) return;
    // Cancel is the first button in the three alerts below, so the first-button answer stops the
    // start. Swapping the button titles would turn the meaning round.
    const long cancel = ns::kAlertFirstButtonReturn;
    if (auto media = provider(); media && VLMediaRules::volumeDependsOnSecondaryDriveForStartup(source, *media)) {
        VLCloneTrace(6, "Source %@ has an external home volume", source->bsdName());
        const long answer = KTGUIApplication::alertWithMessage(
            VLLocalized("Clone Dependency"),
            VLLocalized("The drive you are cloning depends on another drive for your home directory. If you clone "
                        "this drive, the other drive will be required to use the clone as a startup drive."),
            VLLocalized("Cancel"), VLLocalized("Clone"), std::nullopt);
        if (answer == cancel) {
            VLCloneTrace(6, "Abort start");
            return;
        }
    }
    const auto target = chooser_->chosenMedia();
    // A chosen medium wins over an image path, so at most one of the two is passed on.
    const std::string imagePath = target ? std::string() : chooser_->chosenDiskImageURL();
    if (!target && imagePath.empty()) return;
    bool synchronised = false;
    bool removeSets = false;
    if (target) {
        const auto storage = target->storageProxy();
        if (existingCopySet(source, target)) {
            VLCloneTrace(6, "CC: Source '%@' and target '%@' have an existing set", volumeNameOf(source),
                         storage ? storage->displayName() : target->displayName());
            const long answer = KTGUIApplication::alertWithMessage(
                VLLocalized("Automatic Synchronization is Active"),
                VLLocalized("The selected source and destination drives are automatically synchronized. You may "
                            "continue and perform a manual syncronization, but there is no need to."),
                VLLocalized("Cancel"), VLLocalized("Clone"), std::nullopt);
            if (answer == cancel) {
                VLCloneTrace(6, "Abort start");
                return;
            }
            // Lets the start skip the erase confirmation below: the user has just agreed to a
            // manual synchronisation of a pair that is already kept in step, and cloneToTarget
            // then works on the volumes.
            synchronised = true;
        }
        const auto sets = copySetsReadingFrom(target);
        if (!sets.empty()) {
            VLCloneTrace(6, "Target %@ has %@ backup sets", bsdNameOf(storage), std::to_string(sets.size()));
            const long answer = KTGUIApplication::alertWithMessage(
                VLLocalized("Destination Drive In Use"),
                VLLocalized("The selected destination drive has automatic synchronization enabled. If you continue "
                            "with this clone, automatic syncronization will be disabled."),
                VLLocalized("Cancel"), VLLocalized("Clone"), std::nullopt);
            if (answer == cancel) {
                VLCloneTrace(6, "Abort start");
                return;
            }
            // Removed once the erase is confirmed and the clone starts.
            removeSets = true;
        }
    }
    logUserAction("clone");
    // A new target medium needs the erase question first. Disk images and synchronised pairs go
    // straight to the start at the end of the method.
    if (target && !synchronised) {
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        beginConfirmation(
            [this, target](VLConfirmOperationController& confirm) {
                confirm.setDestructiveMessage(*target);
                confirm.setOKButtonTitle(VLToolRegistry::shortNameOfTool(toolID()));
            },
            [weak, target, removeSets, sender](bool confirmed) {
                auto self = std::static_pointer_cast<VLCloneViewController>(weak.lock());
                // The answer can come much later, so the page may be gone or a run may have begun
                // in the meantime. In both cases the answer is dropped.
                if (!self || !confirmed || self->busy()) return;
                // The target may have gone while the question was shown.
                const auto now = self->chooser_ ? self->chooser_->chosenMedia() : nullptr;
                if (now != target) {
                    self->alertWithTitle(VLLocalized("Invalid Destination"),
                                         VLLocalized("The selected destination is no longer available. Please select "
                                                     "another destination."),
                                         {VLLocalized("OK")}, nullptr);
                    return;
                }
                self->startAction(target, {}, removeSets);
                // Names the base class outright, since a plain call would come back to this
                // override and ask all the questions again. It follows startAction here and in the
                // direct path below.
                self->VLToolViewController::progressButtonClicked(sender);
            });
        return;
    }
    startAction(target, imagePath, removeSets);
    VLToolViewController::progressButtonClicked(sender);
}

// Ends the synchronisations that read from a drive about to be overwritten. A set that cannot be
// removed is traced and the others are still tried; the clone goes on in either case.
void VLCloneViewController::removeCopySetsOfTarget(const KTMediaRef& target)
{
    auto* manager = copySetManager();
    if (!manager) return;
    const auto sets = copySetsReadingFrom(target);
    VLCloneTrace(6, "Removing %@ backup sets", bsdNameOf(target ? target->storageProxy() : nullptr));
    for (const auto& set : sets) {
        try {
            // The user agreed in "Destination Drive In Use".
            const auto ec = manager->removeSet(set, [](const KT::BackupSet&, const VL::BackupSetChangeManager::path&) {
                return true;
            });
            if (ec) VLCloneTrace(3, "CC: could not remove a set of the target: %@", ec.message());
        } catch (const std::exception& e) {
            VLCloneTrace(3, "CC: could not remove a set of the target: %@", std::string(e.what()));
        }
    }
}

// Carries out a confirmed start: it removes the sets, swaps the chooser for the step list and then
// clones, for an HFS+ source after a quick check. Questions belong before this point, since
// removed sets are not put back.
void VLCloneViewController::startAction(const KTMediaRef& target, const std::string& imagePath, bool removeTargetSets)
{
    if (removeTargetSets) removeCopySetsOfTarget(target);
    if (chooser_ && chooser_->view()) {
        chooser_->view()->hide();
        if (mainView_) mainView_->layout()->removeWidget(chooser_->view());
    }
    setProgressDescription(VLLocalized("Preparing Clone\u2026"));
    addSubview(statusView_);
    // Just disabled, not unticked: cloneDidTerminate reads the tick at the end to decide whether
    // to create a set.
    if (continuousCloneButton_) continuousCloneButton_->setEnabled(false);
    const auto source = mediaObject();
    const auto volume = source ? source->volumeProxy() : nullptr;
    // The check and a handler are queued in the media's task controller, and the handler's block
    // goes on to repairCheck, which starts the clone. When no verify task or no controller is to
    // be had, the clone starts at once without a check.
    if (volume && volume->isHFSPlus()) {
        if (auto verify = VLVerifyTask::taskWithMedia(volume)) {
            verify->setQuick(true);
            auto controller = VLMediaTaskController::controllerForMedia(source);
            VLTaskMonitor::defaultTaskMonitorWithTask(verify, taskDelegate());
            std::weak_ptr<VLCloneViewController> weak =
                std::static_pointer_cast<VLCloneViewController>(shared_from_this());
            std::weak_ptr<VLTask> weakVerify = verify;
            // The handler must be queued after the verify task, because it reads that task's
            // result. Page and task are held weakly, so a queued block keeps neither alive.
            auto handler = VLBlockTask::taskWithBlock([weak, weakVerify, target, imagePath](std::optional<ns::Error>&) {
                if (auto page = weak.lock()) page->repairCheck(weakVerify.lock(), target, imagePath);
            });
            handler->setSupportTask(true);
            handler->setName(VLLocalized("Repair Handler"));
            if (controller) {
                controller->addTask(verify);
                controller->addTask(handler);
                controller->runNextTask();
                return;
            }
        }
    }
    cloneToTarget(target, imagePath);
}

// Continues after the check of the source. Without an error, or when the verify task no longer
// exists, the clone starts; otherwise the user chooses between repairing and going on.
void VLCloneViewController::repairCheck(const std::shared_ptr<VLTask>& verify, const KTMediaRef& target,
                                        const std::string& imagePath)
{
    if (!verify || !verify->hasError()) {
        cloneToTarget(target, imagePath);
        return;
    }
    const std::string name = volumeNameOf(mediaObject());
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    alertWithTitle(
        VLFormat(VLLocalized("%@ Needs Repair"), {name}),
        VLFormat(VLLocalized("Cloning %@ may result in copying corrupted data. It is recommended that you attempt to "
                             "repair the drive before cloning it. However, if the drive is damaged beyond repair, then "
                             "Clone will attempt to salvage as much data as possible."),
                 {name}),
        {VLLocalized("Cancel and Repair"), VLLocalized("Continue Clone")},
        [weak, target, imagePath](long answer) {
            auto self = std::static_pointer_cast<VLCloneViewController>(weak.lock());
            if (!self) return;
            // The first button is "Cancel and Repair", so here the other answer is the one that
            // continues the clone.
            if (answer != ns::kAlertFirstButtonReturn) {
                self->cloneToTarget(target, imagePath);
                return;
            }
            self->resetState();
            const QVariant object = self->representedObject();
            // The object is read before the switch and the switch itself is queued, so this alert
            // handler has returned by the time the repair page takes over.
            ns::mainQueue().async([object] {
                if (auto selection = VLToolSelectionForObject(VLRepairToolID, object, true))
                    velmora::VLApplication::sendToolSelection(*selection);
            });
        });
}

// Creates the clone task and ties it to the page. Both routes from startAction end here, with
// either a medium or an image path as the target.
void VLCloneViewController::cloneToTarget(const KTMediaRef& media, const std::string& imagePath)
{
    const auto source = mediaObject();
    if (!source) return;
    KTMediaRef item = source;
    VLCloneTargetItem target;
    if (media) {
        target.media = media;
        // A pair with a set is cloned volume to volume and not disk to disk. The proxies can be
        // used unchecked because existingCopySet gives null when one of them is missing.
        if (existingCopySet(source, media)) {
            item = source->volumeProxy();
            target.media = media->storageProxy();
            VLCloneTrace(6, "CC: Source '%@' and target '%@' have an existing set, cloning volumes",
                         item->displayName(), target.media->displayName());
        }
    } else {
        target.path = imagePath;
    }
    ns::Error error;
    auto task = VLCloneTask::beginTaskWithItem(item, target, taskDelegate(), &error);
    // No task means that the clone could not begin. The page stays on the step list until the user
    // closes the alert and is reset then.
    if (!task) {
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        alertWithTitle(error.localizedDescription(),
                       error.userInfo().string(ns::NSLocalizedFailureReasonErrorKey).value_or(""), {VLLocalized("OK")},
                       [weak](long) {
                           if (auto self = weak.lock()) self->resetState();
                       });
        return;
    }
    task->setUIDelegate(VLTaskDefaultUIDelegate::UIDelegate());
    cloneTask_ = task;
    // The pair is kept as it was handed to the task, so that the set made after success describes
    // what was cloned and not what the chooser shows by then.
    cloneSource_ = item;
    cloneTarget_ = target.media;
    cloneTargetPath_ = target.path.value_or(std::string());
    setRunningTask(task);
    auto monitor = VLTaskMonitor::taskMonitorWithTask(task, shared_from_this());
    monitor->setProgressAction(VLTaskMonitor::action(&VLCloneViewController::taskProgressUpdate));
    std::weak_ptr<VLCloneViewController> weak = std::static_pointer_cast<VLCloneViewController>(shared_from_this());
    std::weak_ptr<VLTask> weakTask = task;
    // Clears the "Preparing Clone" text, which would otherwise stand until the first progress
    // report.
    VLTaskNotificationObserver::observerForTask(task, VLTaskWillRun, [weak](const ns::Dict&) {
        if (auto page = weak.lock()) page->setProgressDescription("");
    });
    // The task may be gone when this runs, so cloneDidTerminate has to accept a null one.
    VLTaskNotificationObserver::observerForTask(task, VLTaskDidTerminate, [weak, weakTask](const ns::Dict&) {
        if (auto page = weak.lock()) page->cloneDidTerminate(weakTask.lock());
    });
}

// --- following ------------------------------------------------------------------------------

void VLCloneViewController::showStatus(bool scroll)
{
    if (!statusView_) return;
    statusView_->setContent(statusContent_);
    if (!scroll) return;
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    ns::mainQueue().async([weak] {
        if (auto page = std::static_pointer_cast<VLCloneViewController>(weak.lock()))
            if (page->statusView_) page->statusView_->scrollToEndOfDocument();
    });
}

// Adds a busy row for a step that has begun. The row must exist before messages for the task
// arrive, because the other handlers just update rows and never add them.
void VLCloneViewController::taskDidRun(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task) return;
    // A step still waiting to synchronise with another task has not really begun. Its row is put
    // off until the synchronisation is reported, when this method is called again with a
    // notification made for the purpose.
    if (task->waitingForTaskSync()) {
        std::weak_ptr<VLCloneViewController> weak = std::static_pointer_cast<VLCloneViewController>(shared_from_this());
        std::weak_ptr<VLTask> weakTask = task;
        VLTaskNotificationObserver::observerForTask(task, VLTaskSynchronizationDidSync, [weak, weakTask](const ns::Dict&) {
            auto page = weak.lock();
            auto step = weakTask.lock();
            if (page && step && !step->waitingForTaskSync())
                page->taskDidRun(ns::Notification(VLTaskDidRun, step));
        });
        return;
    }
    statusContent_.append(statusEntry(task->activityDescription(), VLStatusItemStatusBusy, task->instanceID()));
    showStatus(true);
}

// Level 1 is news from a step at work and keeps it busy; level 4 and above closes it as success or
// error. Levels 2 and 3, and a message without a level, which reads as 0, leave the row as it is.
// A message without text changes the status but keeps the title.
void VLCloneViewController::taskMessage(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task) return;
    const auto level = notification.userInfo().int64(VLTaskMessageLevelKey).value_or(0);
    const auto text = notification.userInfo().string(VLTaskMessageKey);
    if (level == 1)
        updateTaskStatusEntryForID(task->instanceID(), text, VLStatusItemStatusBusy);
    else if (level >= 4)
        updateTaskStatusEntryForID(task->instanceID(), text,
                                   task->hasError() ? VLStatusItemStatusError : VLStatusItemStatusSuccess);
}

// An error replaces the title with the error's text, while success keeps the title and changes
// just the status.
void VLCloneViewController::taskDidFinish(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task) return;
    if (task->hasError())
        updateTaskStatusEntryForID(task->instanceID(), task->lastErrorInfo(), VLStatusItemStatusError);
    else
        updateTaskStatusEntryForID(task->instanceID(), std::nullopt, VLStatusItemStatusSuccess);
}

// Settles the status once more at the very end and passes no title, so an error text set by
// taskDidFinish stays readable.
void VLCloneViewController::taskDidTerminate(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task || task->instanceID().empty()) return;
    updateTaskStatusEntryForID(task->instanceID(), std::nullopt,
                               task->hasError() ? VLStatusItemStatusError : VLStatusItemStatusSuccess);
}

// Reports from tasks other than the running one are ignored. A negative progress means that no
// amount is known: the bar is taken away but the description still changes. A value of 0.25 shows
// a bar a quarter full.
void VLCloneViewController::taskProgressUpdate(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task || task != runningTask()) return;
    auto* progress = progressView();
    if (!progress) return;
    progress->setDescription(QString::fromStdString(task->progressDescription()));
    const double value = task->progress();
    if (value >= 0) {
        progress->setStyle(1);
        progress->setNormalizedValue(value);
    } else {
        progress->setStyle(KTProgressView::none);
    }
}

// Changes the first row that carries the ID and leaves the rest alone; an ID without a row does
// nothing. A null title keeps the present one.
void VLCloneViewController::updateTaskStatusEntryForID(const std::string& instanceID,
                                                       const std::optional<std::string>& title, int status)
{
    const QString id = QString::fromStdString(instanceID);
    for (int i = 0; i < statusContent_.size(); ++i) {
        QVariantMap entry = statusContent_[i].toMap();
        if (entry.value(QStringLiteral("__task")).toString() != id) continue;
        if (title)
            entry[QString::fromLatin1(VLContentAttributedStringValueKey)] =
                QVariant::fromValue(VLStatusTitles::statusTitleWithString(QString::fromStdString(*title)));
        entry[QString::fromLatin1(VLContentStatusKey)] = status;
        // toMap gave a copy, so the changed entry has to be written back, or the list would keep
        // its old row.
        statusContent_[i] = entry;
        showStatus(false);
        return;
    }
}

// Ends the run on the page. A copy set is created just for a run that was neither cancelled nor
// failed, and only while the continuous box is ticked. This comes before runningTaskDidEnd because
// resetState clears both the tick and the remembered pair.
void VLCloneViewController::cloneDidTerminate(const std::shared_ptr<VLTask>& task)
{
    if (!task)
        VLCloneTrace(7, "CC: skip, task is nil");
    else if (task->canceled())
        VLCloneTrace(7, "CC: skip, task canceled");
    else if (task->hasError())
        VLCloneTrace(7, "CC: skip, task error");
    else if (!continuousCloneButton_ || !continuousCloneButton_->isChecked())
        VLCloneTrace(7, "CC: skip, option off");
    else if (cloneSource_)
        createBackupSetWithSource(cloneSource_, cloneTarget_, cloneTargetPath_);
    else  // a run the page did not start itself: the pair on the page
        createBackupSetWithSource(mediaObject(), chooser_ ? chooser_->chosenMedia() : nullptr,
                                  chooser_ ? chooser_->chosenDiskImageURL() : std::string());
    if (auto* progress = progressView()) progress->setStyle(KTProgressView::none);
    const ns::Notification notification(VLTaskDidTerminate, task);
    runningTaskDidEnd(&notification);
    // Set after the end of the run has been handled, so that it is the text left standing. A
    // cancelled task that also has an error keeps the text it has.
    if (task && task->canceled() && !task->hasError())
        setProgressDescription(VLLocalized("The clone was cancelled; the destination may be incomplete."));
}

// --- cancelling -----------------------------------------------------------------------------

void VLCloneViewController::cancelToolOperation(QAbstractButton* sender)
{
    const auto task = runningTask();
    if (task && task->running() && !task->waitingForTaskSync() &&
        askBeforeCancelling(sender, VLLocalized("Canceling may leave the target in an unusable state.")))
        return;
    VLToolViewController::cancelToolOperation(sender);
}

// --- continuous synchronisation ---------------------------------------------------------------

void VLCloneViewController::updateStateForSelectedTarget(const KTMediaRef& target)
{
    auto* box = continuousCloneButton_;
    if (!box) return;
    box->setChecked(false);
    box->setEnabled(false);
    const auto disable = [box](const char* why) { box->setToolTip(VLLocalizedQString(why)); };
    std::string failure;
    if (!copySetManager(&failure)) {
        disable("Automatic synchronization is unavailable; an unrecoverable error occurred.");
        VLCloneTrace(6, "CC: disabled -- mangager exception: %@", failure);
        return;
    }
    const auto source = mediaObject();
    const auto volume = source ? source->volumeProxy() : nullptr;
    const std::string name = bsdNameOf(volume ? volume : source);
    if (!volume || !volume->hasFileSystem()) {
        disable("The source drive does not have a formatted volume.");
        VLCloneTrace(6, "CC: disabled -- '%@' is not formatted", name);
        return;
    }
    const std::string uuid = volume->uuidString();
    // A full UUID has 32 hex digits, or 36 characters with hyphens. A short volume serial such as
    // 1A2B-3C4D has 9 characters and fails, as it is too weak a name to find the volume again by.
    if (!usableUUID(uuid)) {
        disable("The source drive format does not support automatic synchronization.");
        VLCloneTrace(6, "CC: disabled -- '%@' invalid uuid '%@'", name, uuid);
        return;
    }
    if (!volume->isWritable()) {
        disable("The source drive is read-only. There is nothing to synchronize.");
        VLCloneTrace(6, "CC: disabled -- '%@' read-only", name);
        return;
    }
    if (volume->isPossibleTimeMachineVolume()) {
        disable("The source drive is used for Time Machine backups. Automactic synchronization is not supported.");
        VLCloneTrace(6, "CC: disabled -- '%@' time-machine", name);
        return;
    }
    if (!target) {
        disable("A destination drive has not been selected.");
        VLCloneTrace(6, "CC: disabled -- '%@' no target selected", name);
        return;
    }
    const auto storage = target->storageProxy();
    // A pair that already has a set shows the box ticked, so it displays the present state, and
    // unticking it is what offers to end the synchronisation.
    if (storage && usableUUID(storage->uuidString()) && existingCopySet(source, target)) {
        box->setChecked(true);
        VLCloneTrace(7, "CC: Source '%@' and target '%@' have an existing set", volume->displayName(),
                     storage->displayName());
    }
    box->setEnabled(true);
    box->setToolTip(QString());
    VLCloneTrace(6, "CC: enabled -- '%@' (%@)", name, uuid);
}

// Handles the user's unticking of the box. clicked comes after the state has changed, so a ticked
// box here means that it was just turned on, which needs no action: the set is made by
// cloneDidTerminate after a successful clone. Without a set for the pair, unticking needs no
// question either.
void VLCloneViewController::handleContinuousCloneOptionChange()
{
    auto* box = continuousCloneButton_;
    const auto chosen = chooser_ ? chooser_->chosenMedia() : nullptr;
    if (!box || !chosen || box->isChecked()) return;
    const auto source = mediaObject();
    const auto set = existingCopySet(source, chosen);
    if (!set) return;
    const long answer = KTGUIApplication::alertWithMessage(
        VLLocalized("Disable Automatic Synchronization"),
        VLLocalized("Automatic synchronization is active for the selected source and destination drives. Disable it?"),
        VLLocalized("Disable"), VLLocalized("Cancel"), std::nullopt);
    // Here the first button is the one that agrees, unlike in progressButtonClicked. On any other
    // answer the tick is put back, since the set still exists.
    if (answer != ns::kAlertFirstButtonReturn) {
        box->setChecked(true);
        return;
    }
    const auto volume = source ? source->volumeProxy() : nullptr;
    VLCloneTrace(7, "CC: Removing set for '%@', '%@' pair", bsdNameOf(volume), bsdNameOf(chosen->storageProxy()));
    auto* manager = copySetManager();
    if (!manager) return;
    try {
        // The user has just agreed in "Disable Automatic Synchronization".
        const auto ec = manager->removeSet(set, [](const KT::BackupSet&, const VL::BackupSetChangeManager::path&) {
            return true;
        });
        if (ec) VLCloneTrace(3, "CC: could not remove the set: %@", ec.message());
    } catch (const std::exception& e) {
        VLCloneTrace(3, "CC: could not remove the set: %@", std::string(e.what()));
    }
}

// Shows a passive notification and not an alert, as it comes at the end of a clone that may have
// run unattended. A poster set on the page takes the place of the real one.
void VLCloneViewController::postFailure(const std::string& message)
{
    if (notificationPoster_) {
        notificationPoster_(VLLocalized(kSyncFailedTitle), message);
        return;
    }
    VLUserNotificationController::defaultPassiveNotificationController().postNotificationWithTitle(
        VLLocalized(kSyncFailedTitle), message, true);
}

// Stores a set that keeps the two volumes in step after a clone. The clone itself has already
// succeeded, so a problem here is reported through postFailure and does not turn the run into a
// failure. targetDescription serves the trace alone.
void VLCloneViewController::createBackupSetWithSource(const KTMediaRef& source, const KTMediaRef& target,
                                                      const std::string& targetDescription)
{
    // A disk image has no target medium and ends here, as there is no volume to synchronise with.
    if (!source || !target) {
        VLCloneTrace(7, "CC: Source '%@' or target '%@' are not media, skipping",
                     source ? source->displayName() : std::string("nil"),
                     target ? target->displayName() : (targetDescription.empty() ? "nil" : targetDescription));
        postFailure(VLLocalized("Unknown drive types."));
        return;
    }
    VLCloneTrace(7, "CC: Create with source '%@' and target '%@'", source->displayName(), target->displayName());
    const auto volume = source->volumeProxy();
    const auto storage = target->storageProxy();
    const std::string volumeName = volume ? volume->displayName() : std::string("nil");
    const std::string storageName = storage ? storage->displayName() : std::string("nil");
    // An existing set is the wished-for state, so this returns without a notification and no
    // second set is made for the pair.
    if (existingCopySet(source, target)) {
        VLCloneTrace(7, "CC: Source '%@' and target '%@' have an existing set, skipping", volumeName, storageName);
        return;
    }
    VLCloneTrace(7, "CC: Creating set for source '%@' and target '%@'", volumeName, storageName);
    auto set = VLCreateCopySet(volume, storage);
    if (!set) {
        postFailure(VLLocalized("A clone set could not be created."));
        return;
    }
    // A set that cannot be written would silently leave the pair
    // unsynchronised: the user hears why.
    try {
        auto& manager = VL::BackupSetChangeManager::instance();
        std::error_code ec;
        // Failure can come back in two ways, as an error code or as an exception, and both have to
        // reach postFailure.
        manager.addSet(set, manager.pathForSet(*set), ec);
        if (ec) {
            VLCloneTrace(3, "CC: the set could not be written: %@", ec.message());
            postFailure(ec.message());
        }
    } catch (const std::exception& e) {
        VLCloneTrace(3, "CC: the set could not be added: %@", std::string(e.what()));
        postFailure(e.what());
    }
}

// Builds a fresh popover for each click, after closing one that is still open so that two never
// stand side by side.
void VLCloneViewController::showContinuousCloneHelp()
{
    if (!continuousHelpButton_) return;
    if (continuousHelpPopover_) continuousHelpPopover_->close();
    QTextEdit* text = KTScrollableTextView(QRect(0, 0, 100, 100));
    text->setObjectName(QStringLiteral("continuousCloneHelpText"));
    text->viewport()->setAutoFillBackground(false);
    text->setReadOnly(false);
    const QString body =
        VLLocalizedQString("When automatic cloning is enabled, Vigilor will continually synchronize the source drive "
                           "with the selected destination drive.") +
        QStringLiteral("\n\n") +
        VLLocalizedQString("If neither drive is attached to the system, synchronized cloning will automatically pause "
                           "and resume when both drives become available again.");
    text->setPlainText(body);
    QPalette colours = text->palette();
    // The viewport does not paint its own background, so the text lies on the popover's surface
    // and takes the colour meant for window text to stay legible there.
    colours.setColor(QPalette::Text, colours.color(QPalette::WindowText));
    text->setPalette(colours);
    text->setReadOnly(true);
    text->setFixedSize(320, 120);
    auto* popover = new ns::Popover(text);
    popover->setObjectName(QStringLiteral("continuousCloneHelpPopover"));
    popover->setAccessibleName(VLLocalizedQString("Continuous Clone Help"));
    continuousHelpPopover_ = popover;
    // geometry() is given in the coordinates of the button's parent, so the parent is the widget
    // to pass along with it.
    popover->showRelativeToRect(continuousHelpButton_->geometry(), continuousHelpButton_->parentWidget());
}

ns::Popover* VLCloneViewController::continuousHelpPopover() const { return continuousHelpPopover_.data(); }

// Null when no popover exists, or when its content is not a QTextEdit.
QTextEdit* VLCloneViewController::continuousHelpTextView() const
{
    return continuousHelpPopover_ ? qobject_cast<QTextEdit*>(continuousHelpPopover_->contentView()) : nullptr;
}
