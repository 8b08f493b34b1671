/*
 * Composes the system overview text, keeps it current and hosts it in a page of the main window.
 * The page takes one process-wide status controller, puts that controller's view into its own
 * chrome and forwards the drives it hears of. The controller stores the finished drives line and
 * builds the whole text anew on each pass, so updates from the clock and from the drives both run
 * through updateSystemOverview. That method also arms the timer for the next pass, so the first
 * call starts a chain that lasts as long as the controller.
 */
#include "app/presentation/main_presentation.h"

#include <QVBoxLayout>

#include <chrono>

#include "app/copysets/copy_sets.h"
#include "app/presentation/disk_presentation.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_inline_help.h"
#include "base/byte_values.h"
#include "media/media.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/progress_view.h"
#include "uikit/theme.h"

namespace {

// Returns a reference to the slot itself, so the getter can fill it and the setter can replace it.
// The function-local static is built on first use, which avoids any dependence on static
// initialization order.
std::shared_ptr<VLMainStatusController>& mainStatusSlot()
{
    static std::shared_ptr<VLMainStatusController> slot;
    return slot;
}

} // namespace

// The constructor is protected, so make_shared cannot reach it and plain new is used here. A
// shared_ptr owner is required: updateSystemOverview hands the timer a weak_from_this, which would
// be empty without one and the refresh would do nothing.
std::shared_ptr<VLMainStatusController> VLMainStatusController::create(std::shared_ptr<KTSystemInformation> info,
                                                                       std::shared_ptr<ns::RunLoop> loop)
{
    return std::shared_ptr<VLMainStatusController>(new VLMainStatusController(
        info ? std::move(info) : KTSystemInformation::systemInformation(), loop ? std::move(loop) : ns::RunLoop::main()));
}

VLMainStatusController::VLMainStatusController(std::shared_ptr<KTSystemInformation> info,
                                               std::shared_ptr<ns::RunLoop> loop)
    : info_(std::move(info)), loop_(std::move(loop))
{
}

VLMainStatusController::~VLMainStatusController()
{
    // Both members may be null here: the timer if the overview was never filled, the container if
    // it was never loaded or if its page has already destroyed it.
    if (refresh_) refresh_->invalidate();
    if (container_) container_->setToolView(nullptr);
}

void VLMainStatusController::loadView()
{
    toolView_ = new QWidget;
    // Held in a member rather than a local, so the controller lives on while its view sits in the
    // layout below.
    helpController_ = VLToolInlineHelpViewController::initWithTitles(
        {QString::fromStdString(VLLocalized("Overview"))},
        {QString::fromStdString(VLToolRegistry::descriptionForTool(VLOverviewToolID))}, {}, 1);

    textView_ = new ns::AttributedLabel(toolView_);
    textView_->setObjectName(QStringLiteral("overviewText"));
    textView_->setWordWrap(true);
    textView_->setFocusPolicy(Qt::NoFocus);
    textView_->setTextInteractionFlags(Qt::NoTextInteraction);
    textView_->setAccessibleName(QString::fromStdString(VLLocalized("System Overview")));

    auto* layout = new QVBoxLayout(toolView_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(textView_, 0, Qt::AlignTop);
    // The stretch takes up the spare height, which keeps the text at the top and the fixed-height
    // help at the bottom.
    layout->addStretch(1);
    if (helpController_) {
        QWidget* help = helpController_->view();
        help->setFixedHeight(325);
        layout->addWidget(help);
    }

    const auto current = KTUITheme::currentTheme();
    // The identifier and the transparent fill are set on a copy, so the theme shared by the rest
    // of the interface keeps its own values.
    auto theme = current ? current->copy() : KTUITheme::create();
    theme->setIdentifier("vl.sysoverview");
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTColor(Qt::transparent)), VL4UIContentFillColor);
    container_ = new VLToolContainerView(QRect(0, 0, 600, 500));
    container_->setIdentifier(QString::fromLatin1(VLOverviewToolID));
    container_->setTheme(theme);
    container_->setTitle(QString::fromStdString(VLToolRegistry::nameOfTool(VLOverviewToolID)), QString());
    container_->setToolView(toolView_);
    container_->setImage(VLToolIcons::iconForTool(VLOverviewToolID));
    setView(container_);
}

void VLMainStatusController::setRepresentedObject(const QVariant&) { updateSystemOverview(); }

int VLMainStatusController::refreshDelayForSecond(std::int64_t s)
{
    // The reference date (1 January 2001) is a whole minute of the epoch,
    // so the minute's second is the same counted from either.
    const std::int64_t second = ((s % 60) + 60) % 60;
    // Second 0 gives 61 and second 59 gives 2. For s = 125 the second is 5 and the delay 56, which
    // lands on 181, one second past the minute at 180. Adding 60 before the second modulo keeps
    // times before the epoch in range: -1 becomes 59.
    return static_cast<int>(61 - second);
}

std::optional<std::chrono::steady_clock::duration> VLMainStatusController::timeUntilRefresh() const
{
    // An invalidated timer counts as none. The difference is taken on the loop's steady clock; the
    // wall clock serves only to choose the delay.
    if (!refresh_ || !refresh_->isValid()) return std::nullopt;
    return refresh_->fireDate() - loop_->clock()->now();
}

std::string VLMainStatusController::memoryDescription(std::uint64_t physicalMemory,
                                                      const std::optional<KTSystemInformation::SwapUsage>& swap)
{
    static const KTByteValue binary;
    // A missing swap reading falls back to a default SwapUsage, so the sentence keeps its three
    // figures.
    const KTSystemInformation::SwapUsage figures = swap.value_or(KTSystemInformation::SwapUsage{});
    return VLFormat(VLLocalized("%@ memory, %@ swap used (of %@)"),
                    {binary.SIBinaryHumanReadableStringFromByteCount(physicalMemory).str(), VLByteText(figures.used),
                     VLByteText(figures.total)});
}

// Sums size and use over the drives and picks one of four sentences: one drive or several, with or
// without a used part. Two drives of 500 and 1500 bytes with 250 used on each give total 2000,
// used 500 and the fraction 0.25 for the percent text.
std::string VLMainStatusController::drivesDescription(const VLKnownDisks& disks)
{
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    for (const auto& disk : disks) {
        if (!disk) continue;
        const VLVolumeUsageSummary summary = VLVolumeUsageSummaryForMedia(*disk);
        total += summary.totalSize;
        used += summary.usedSize;
    }
    const long n = static_cast<long>(disks.size());
    if (used != 0) {
        // VLPercentText gets a fraction, not a number of percent. The test on total prevents a
        // division by zero when drives report used space but no size.
        const std::string percent = VLPercentText(total ? static_cast<double>(used) / static_cast<double>(total) : 0);
        if (n == 1) return VLFormat(VLLocalized("%@ drive, %@ used (%@)"), {VLByteText(total), VLByteText(used), percent});
        return VLFormatWithCount(VLLocalized("%ld drives totaling %@, %@ used (%@)"), n,
                                 {VLByteText(total), VLByteText(used), percent});
    }
    if (n == 1) return VLFormat(VLLocalized("%@ drive"), {VLByteText(total)});
    return VLFormatWithCount(VLLocalized("%ld drives totaling %@"), n, {VLByteText(total)});
}

void VLMainStatusController::updateSystemOverview()
{
    // Loads the view on first use, so that textView_ exists before the text is set at the end.
    view();
    // One second after the next full minute of the wall clock.
    if (refresh_) refresh_->invalidate();
    const auto wall = loop_->clock()->wallNow();
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
    // The timer holds a weak pointer, so a pending refresh does not keep the controller alive.
    std::weak_ptr<VLMainStatusController> weak = weak_from_this();
    refresh_ = ns::performAfterDelay(*loop_, std::chrono::seconds(refreshDelayForSecond(s)), [weak] {
        if (auto self = weak.lock()) self->updateSystemOverview();
    });

    std::shared_ptr<KTUIThemeProtocol> theme = KTUITheme::currentTheme();
        if (!theme) theme = KTUITheme::create();
    ns::TextAttributes heading;
    heading.font = theme->titleFont();
    heading.foregroundColor = KTTextColorFollowingPalette(theme->titleColor());
    ns::TextAttributes body;
    body.font = theme->titleFont();
    body.foregroundColor = KTTextColorFollowingPalette(theme->labelColor());

    QString text;
    std::vector<std::pair<int, int>> headingRuns;
    auto append = [&](const std::string& line, bool isHeading) {
        text += QLatin1Char('\n');
        // Taken after the line break and counted in QString units rather than UTF-8 bytes, as the
        // attribute ranges need. A first heading of 7 characters gives the run (1, 7), since the
        // text begins with a line break.
        const int start = static_cast<int>(text.size());
        text += QString::fromStdString(line);
        if (isHeading) headingRuns.emplace_back(start, static_cast<int>(text.size()) - start);
    };
    append(info_->machineDescription(), true);
    append(info_->lastRestartDescription(), false);
    append(info_->cpuDescription(), false);
    std::string memory = memoryDescription(info_->physicalMemory(), info_->swapUsage());
    // The stored drives line joins the memory paragraph, so refreshes by the clock repeat it
    // without needing the list of drives.
    if (diskStats_) memory += "\n" + *diskStats_;
    append(memory, false);

    // Names come from the machine: plain text, never markup.
    ns::AttributedString value(text, body);
    for (const auto& [start, length] : headingRuns) value.addAttributes(heading, start, length);
    if (textView_) textView_->setAttributedStringValue(value);
}

void VLMainStatusController::updateUsingKnownDisks(const VLKnownDisks& disks)
{
    if (disks.empty()) return;
    diskStats_ = drivesDescription(disks);
    updateSystemOverview();
}

// --- the page ----------------------------------------------------------------------------------

std::shared_ptr<VLMainStatusController> VLMainPresentation::sharedStatusController()
{
    // An empty slot is filled again, so setting a null controller makes the next call create a
    // default one.
    auto& slot = mainStatusSlot();
    if (!slot) slot = VLMainStatusController::create();
    return slot;
}

void VLMainPresentation::setSharedStatusController(std::shared_ptr<VLMainStatusController> controller)
{
    mainStatusSlot() = std::move(controller);
}

VLMainPresentation::~VLMainPresentation()
{
    if (observer_) ns::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void VLMainPresentation::awakeFromNib()
{
    VLPresentationView* chrome = presentationView();
    const QString title = QString::fromStdString(VLLocalized("System Overview"));
    chrome->setTitle(title);
    chrome->setAccessibleDescription(title);
    chrome->setStringHidden(true);
    auto content = sharedStatusController();
    chrome->setContentView(content->view());
    content->setRepresentedObject(QVariant());
    // The page must already be owned by a shared_ptr at this point; otherwise the weak pointer
    // stays empty and the notifications are dropped. The base class supplies the pointer, hence
    // the cast in the handler.
    std::weak_ptr<VLPresentationController> weak = weak_from_this();
    observer_ = ns::NotificationCenter::defaultCenter().addObserver(
        VL4UIControllerDidUpdateKnownDisksNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = std::static_pointer_cast<VLMainPresentation>(weak.lock())) self->knownDisksUpdated(n);
        });
}

void VLMainPresentation::knownDisksUpdated(const ns::Notification& notification)
{
    // The poster may pass a const or a mutable list, so both types are tried. The list is copied,
    // and the posted object need not outlive the call. If neither type matches, the earlier drives
    // stay and the update still runs.
    if (auto disks = notification.objectAs<const VLKnownDisks>()) knownDisks_ = *disks;
    else if (auto mutableDisks = notification.objectAs<VLKnownDisks>()) knownDisks_ = *mutableDisks;
    doUpdate();
}

void VLMainPresentation::update() { sharedStatusController()->updateUsingKnownDisks(knownDisks_); }

bool VLRegisterMainPresentation()
{
    return VLPresentationController::registerPresentationClass(
        VLMainPresentation::kName, [] { return std::make_shared<VLMainPresentation>(); });
}
