#include "platform/iokit/loaded_kexts.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace iokit {

std::optional<std::vector<std::string>> loadedKernelModules(const std::string& root)
{
    std::ifstream file(root + "/proc/modules");
    if (!file)
        return std::nullopt;
    // "name size refcount dependencies state address", one module a line.
    std::vector<std::string> names;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name)
            names.push_back(std::move(name));
    }
    return names;
}

std::string canonicalModuleName(std::string name)
{
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace iokit
