// A group delegate for tests: groups of the given sizes over consecutive
// entries, each entry's index read from it by indexOf.
#pragma once

#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

#include "app/presentation/status_layout_managers.h"

namespace velmora_test {

class TestGroups : public VLStatusViewGroupDelegate {
public:
    TestGroups(std::vector<std::size_t> sizes, std::function<int(const QVariant&)> indexOf,
               std::vector<QString> titles = {})
        : sizes_(std::move(sizes)), indexOf_(std::move(indexOf)), titles_(std::move(titles))
    {
    }
    std::size_t numberOfGroups() const override { return sizes_.size(); }
    // The start is the sum of the sizes before g, so sizes {2, 3} give group 1 the range {2, 3}:
    // entries 2 to 4. sizes_ is read unchecked, so g must be below numberOfGroups().
    Range rangeOfMembersInGroup(std::size_t g) const override
    {
        std::size_t at = 0;
        for (std::size_t i = 0; i < g; ++i) at += sizes_[i];
        return {at, sizes_[g]};
    }
    // The titles may be fewer than the groups: a group past their end is named by its index, such
    // as "group 2".
    QString titleOfGroup(std::size_t g) const override
    {
        return g < titles_.size() ? titles_[g] : QStringLiteral("group %1").arg(g);
    }
    // The range is half open. A negative index from indexOf_ becomes a huge unsigned value in the
    // cast and so falls in no group.
    bool isContentMemberOfGroup(const QVariant& entry, std::size_t g) const override
    {
        const auto r = rangeOfMembersInGroup(g);
        const auto i = static_cast<std::size_t>(indexOf_(entry));
        return i >= r.location && i < r.location + r.length;
    }

private:
    std::vector<std::size_t> sizes_;
    std::function<int(const QVariant&)> indexOf_;
    std::vector<QString> titles_;
};

} // namespace velmora_test
