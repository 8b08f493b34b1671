// The media table's state report, for support logs.
#include <algorithm>

#include "media/media.h"
#include "media/media_provider.h"

namespace {

std::string describe(const KTMediaList& media)
{
    // The names go through an ns::Array so that lists print in the same format as the other values
    // in the report.
    ns::Array names;
    for (const auto& m : media)
        names.push_back(m->description());
    return ns::Value(names).description();
}

}  // namespace

std::string KTMediaTable::diagnosticInformation(const KTMediaDiagnosticSections& sections) const
{
    // One sorted list serves the three media sections, so they cover the same media in the same
    // order.
    KTMediaList all = media();
    std::sort(all.begin(), all.end(), KTMediaDisplayOrder{});

    std::string out = "== KTMC STATE ==\nmedia = {\n";
    for (const auto& m : all)
        out += "\t'" + m->description() + "'\n\t\tchildren = " + describe(m->children()) +
               "\n\t\tvalues = " + ns::Value(m->internalState()).description() + "\n";
    out += "}\nlogical -> physical = {\n";
    for (const auto& m : all)
        if (m->isLogicalVolume())
            out += "\t'" + m->description() + "'\n\t\tphysical = " + describe(m->physicalBackingStore()) + "\n";
    out += "}\nphysical -> logical = {\n";
    for (const auto& m : all) {
        // Only media without a parent are asked for their logical volumes; a partition gets no
        // entry of its own here.
        if (m->parent())
            continue;
        const KTMediaList logical = m->logicalVolumes();
        // Media with no logical volumes are left out, whereas the first section prints a children
        // list even when it is empty.
        if (!logical.empty())
            out += "\t'" + m->description() + "'\n\t\tlogical = " + describe(logical) + "\n";
    }
    out += "}\nvolume groups = {\n";
    // Container and group are joined by a dot: container "disk3" with group "A" is headed
    // 'disk3.A'.
    for (const auto& group : sections.volumeGroups)
        out += "\t'" + group.container + "." + group.group + "'\n\t\tmembers = " + describe(group.members) + "\n";
    out += "}\npending mounts = " + ns::Value(sections.pendingMounts).description() + "\n";
    out += "pending unmounts = " + ns::Value(sections.pendingUnmounts).description() + "\n";
    ns::Dict denied;
    for (const auto& [name, count] : deniedMounts())
        denied.set(name, count);
    out += "denied mounts = " + ns::Value(denied).description() + "\n== KTMC STATE END ==";
    return out;
}
