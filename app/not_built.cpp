/*
 * Looks a step up in a fixed table and logs its row once per process. The table has no rows now,
 * so each call to VLNotBuilt throws before it reaches the log.
 */
#include "app/not_built.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

const std::vector<VLNotBuiltStep>& VLNotBuiltSteps()
{
    static const std::vector<VLNotBuiltStep> steps = {};
    return steps;
}

void VLNotBuilt(std::string_view step)
{
    const VLNotBuiltStep* row = nullptr;
    for (const auto& s : VLNotBuiltSteps())
        if (step == s.step) row = &s;
    if (!row) throw std::logic_error("no row for the step " + std::string(step));
    static std::mutex mutex;
    // Holds views of the table's own text, not of the argument, whose storage may end with the
    // call.
    static std::set<std::string_view> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(row->step).second) return;
    }
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::text, 0, 6, "not built yet: %s (%s)", std::string(row->step),
                   std::string(row->where));
}

} // namespace velmora
