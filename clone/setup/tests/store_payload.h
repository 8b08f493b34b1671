// Test support: the payload the store engine's notifications carry to the
// recovery observers, the source's root item and the target's root path.
#pragma once

#include <any>
#include <string>
#include <tuple>

#include "backupconfig/fsitem/item.h"
#include "base/u8string.h"

namespace recovery_test {

inline std::any payload(const std::string& source, const std::string& target)
{
    return std::tuple<KT::FS::Item, kestrune::u8string>(KT::FS::Item::make(source), kestrune::u8string(target));
}

}  // namespace recovery_test
