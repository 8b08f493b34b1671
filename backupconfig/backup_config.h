// Backup-set files: YAML documents of one or more sets, read into
// KT::BackupSet objects and written from one.
//
//     sets:
//       - uuid: 5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11
//         exclude: ['\.tmp$']
//         source:
//           - path: '{0A1B2C3D-1111-2222-3333-444455556666}/Projects'
//             voluuid: 0A1B2C3D-1111-2222-3333-444455556666
//         store:
//           - where: '{99887766-5544-3322-1100-FFEEDDCCBBAA}/Copies'
//     options:
//       - twoWaySync: true
//     exclude: ['/Caches/']
//
//     std::shared_ptr<KT::Error> err;
//     auto sets = KT::BackupConfig::load(file, KT::BackupConfig::identity(), &err);
//     // err->message: "/home/ann/CopySets/x.yml:4: 'twoWaySync' must be true or false"
//
// A file gives all its valid sets or none. A malformed file (YAML that does
// not parse, a value of the wrong kind, a set uuid that could name another
// folder) is refused whole with an error that names the file and the line.
// Keys the format does not know are ignored, each traced with its line. A set without a source or a target is
// dropped alone. A process running as root reads only a regular file,
// never through a final symbolic link, owned by root or by the user it
// works for and not writable by others.
#pragma once

#include "backupconfig/backup_set.h"
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace YAML {
class Node;
struct Mark;
}  // namespace YAML

namespace KT {

class BackupConfig {
public:
    // flags bit 0: keep a path text that cannot be resolved as it stands.
    static constexpr std::uint32_t keepUnresolvedPaths = 1;

    std::function<backup::Source(kestrune::u8string)> makeSource;
    std::function<bool(const std::string&)> skipSet;
    std::uint32_t flags = 0;

    // makeSource: a source of the path alone; skipSet: none; flags 0.
    static BackupConfig identity();

    // The sets of the file at `path` (".yml" or ".yaml"). Never throws:
    // a file that cannot be read or is malformed gives no sets, and
    // `error`, when given, the reason ("<path>:<line>: <what>").
    static std::vector<std::shared_ptr<BackupSet>> load(const std::string& path, const BackupConfig& config,
                                                        std::shared_ptr<KT::Error>* error = nullptr);
    // The valid sets of a parsed document; `configText` names the file in
    // generated set IDs. Throws config_error for malformed content.
    static std::vector<std::shared_ptr<BackupSet>> loadSets(const YAML::Node& root, const std::string& configText,
                                                            const BackupConfig& config);
    // The path of `key` ("path", "from", "where", "to") of a map: a URL as
    // it stands, a volume-UUID path or a path below the map's "voluuid"
    // volume resolved to where that volume is mounted, or an absolute path;
    // empty when there is none.
    static kestrune::u8string resolvePath(const YAML::Node& node, const std::string& key, const BackupConfig& config);

    // The YAML text of a document whose "sets" holds this one set.
    static std::string emitYAML(const BackupSet* set);
    static YAML::Node encodeSet(const BackupSet* set);
};

// Malformed set-file content; line() is 1-based, 0 when unknown.
class config_error : public std::runtime_error {
public:
    config_error(int line, const std::string& what) : std::runtime_error(what), line_(line) {}
    int line() const { return line_; }

private:
    int line_;
};

// The domain of the errors load() reports.
inline constexpr char backup_config_error_domain[] = "KT::BackupConfig";

}  // namespace KT
