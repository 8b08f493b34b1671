/*
 * Asks the daemon for a volume's fragmentation figures and posts a message when they are high
 * enough. start sends the command and keeps its id; progressReport picks the reports of this run
 * that carry "fragInfo" and hands them to handleFragInfo. Limits, levels and texts come from
 * VLFragInfoTask, so this class adds only the agent's scheduling and its own threshold setting.
 */
#include "agent/agent_frag_status_task.h"

#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

// Registered during static initialisation; the factory hands on the null of taskWithMedia for a
// volume the tool cannot serve.
static const VLTaskClassRegistration fragStatusEntry({"VLAgentFragStatusTask", "Fragmentation Status", "",
                                                      [](const std::shared_ptr<KTMedia>& media) {
                                                          return std::shared_ptr<VLTask>(
                                                              VLAgentFragStatusTask::taskWithMedia(media));
                                                      },
                                                      true});

std::shared_ptr<VLAgentFragStatusTask> VLAgentFragStatusTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLDefragmentToolID, media)) return nullptr;
    return VLTask::create<VLAgentFragStatusTask>(std::move(media));
}

std::string VLAgentFragStatusTask::name() const { return VLFragInfoTask::toolName(); }
std::string VLAgentFragStatusTask::toolID() const { return VLDefragmentToolID; }

void VLAgentFragStatusTask::commonInit()
{
    VLScheduledTask::commonInit();
    setFlags(vltask::kHighImpact);
}

bool VLAgentFragStatusTask::start()
{
    if (!media()) return false;
    setCid(VLTaskDaemonChannel()->startCommand(
        "startBitmapLoad:", VLFragInfoTask::fragInfoRequest(*media(), wantsFileInfo_, scale_), shared_from_this()));
    // An id of -1 means that no command was started, which makes the start fail.
    return cid() != -1;
}

std::string VLAgentFragStatusTask::warningMsg(double percentage, double totalLevel) const
{
    return VLFragInfoTask::warningText(media() ? media()->displayName() : "", percentage, totalLevel);
}

std::string VLAgentFragStatusTask::briefWarningMsg(double percentage, double totalLevel) const
{
    return VLFragInfoTask::briefWarningText(media() ? media()->displayName() : "", percentage, totalLevel);
}

// Needs media() to be set, which progressReport checks first. Absent figures read as 0 and end at
// the first two tests. Both shares must reach 1 %: with 30 % of the used space fragmented but only
// 0.5 % of the volume affected, nothing is posted.
void VLAgentFragStatusTask::handleFragInfo(const ns::Dict& report)
{
    const double percentage = report.get("fragPercent").doubleValue(0);
    if (percentage < 1.0) return;
    const double level = VLFragInfoTask::totalFragmentationLevel(*media(), report.uint64("fragBlocks").value_or(0));
    if (level < 1.0) return;
    const double threshold = VLOperationDefaults()->doubleForKey("fragWarningThreshold", 25);
    // The health weight of 0.0 is below the 0.001 that shouldMail in the agent's mail controller
    // asks for, even at level 3.
    postMessage(warningMsg(percentage, level),
                VLFragInfoTask::warningLevel(percentage, media()->usedSize(), media()->size(), threshold),
                ns::Dict{{"VLTaskMessageBriefDescription", briefWarningMsg(percentage, level)},
                         {VLTaskMessageSystemHealthWeightKey, 0.0}});
}

void VLAgentFragStatusTask::progressReport(const ns::Dict& report)
{
    // A late report of another run, or one after the task stopped running, must not post a
    // message. The base class still gets every report, including those passed over here.
    if (!reportIsForAnotherRun(report) && (flags() & vltask::kRunning) && media() && report.contains("fragInfo"))
        handleFragInfo(report);
    VLScheduledTask::progressReport(report);
}

std::string VLAgentFragStatusTask::progressDescription() const
{
    if (running()) return VLFormat(VLLocalized("Analyzing fragmentation info for %@…"), {itemName()});
    return VLScheduledTask::progressDescription();
}

void VLAgentFragStatusTask::mockError()
{
    // Works without a volume too; the name is then empty.
    VLFragInfoTask::postMockWarning(*this, media() ? media()->displayName() : "");
}
