// Fuzz entry: any bytes as the text of a backup-set file. The document is
// parsed and its sets read (paths that do not resolve kept as written); a
// malformed document must be refused with config_error or the YAML
// library's own error, never anything else. Each set read is written and
// read again: the second reading must give one set with the same id, the
// same filter patterns and as many sources and targets.
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"
#include "testing/fuzz/fuzz_entry.h"

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace {

using velmora_fuzz::require;

KT::backup::Store::Registrar null_store(KT::backup::null_store_type, &KT::backup::make_null_store);

std::vector<std::string> texts(const KT::ItemFilters& list)
{
    std::vector<std::string> out;
    for (const auto& f : list)
        out.push_back(f->text().str());
    return out;
}

std::vector<std::shared_ptr<KT::BackupSet>> read(const std::string& text, const KT::BackupConfig& config)
{
    try {
        return KT::BackupConfig::loadSets(YAML::Load(text), "fuzz:", config);
    } catch (const KT::config_error&) {
    } catch (const YAML::Exception&) {
    }
    return {};
}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    KT::BackupConfig config = KT::BackupConfig::identity();
    config.flags = KT::BackupConfig::keepUnresolvedPaths;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& set : read(text, config)) {
        require(!set->sources.empty() && !set->targets.empty(), "a set without a source or a target was kept");
        const std::string written = KT::BackupConfig::emitYAML(set.get());
        std::vector<std::shared_ptr<KT::BackupSet>> again;
        try {
            again = KT::BackupConfig::loadSets(YAML::Load(written), "fuzz:", config);
        } catch (const std::exception&) {
            require(false, "a written set file is refused by the reader");
        }
        require(again.size() == 1, "a written set file does not give back its one set");
        require(again[0]->id.str() == set->id.str(), "a set's id changes when written and read again");
        require(texts(again[0]->includes) == texts(set->includes) && texts(again[0]->excludes) == texts(set->excludes) &&
                    texts(again[0]->forceIncludes) == texts(set->forceIncludes),
                "a set's filters change when written and read again");
        require(again[0]->sources.size() == set->sources.size() && again[0]->targets.size() == set->targets.size(),
                "a set's sources or targets change in number when written and read again");
    }
}
