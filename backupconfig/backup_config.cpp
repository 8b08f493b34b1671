/*
 * Turns YAML set files into BackupSet objects and writes a set back as YAML. Loading checks the
 * file name and the opened file, parses the bytes, and then builds each set's filters, sources and
 * targets, passing configured paths through resolvePath. Malformed content throws a config_error
 * with its line, which load turns into an error object for the whole file; a set that merely lacks
 * a usable source or target is dropped and the rest still load. The BackupConfig passed in
 * supplies the hooks and flags that steer loading.
 */
#include "backupconfig/backup_config.h"

#include "backupconfig/store.h"
#include "base/text_utils.h"
#include "drivetools/common/operand_path.h"
#include "base/volume_uuid_path.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/file_descriptor.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace KT {

namespace {

namespace kfs = kestrune::filesystem::v1;

constexpr std::uint16_t config_trace_subsystem = 65405;

// Does nothing while no global logger is set, so loading works the same with tracing off.
template <class... Args>
void config_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(config_trace_subsystem, 0, level, format, args...);
}

// yaml-cpp counts lines from 0 and people from 1, hence the added one. 0 stands for a node without
// a position, and load then leaves the line out of its message.
int line_of(const YAML::Node& node) { return node.Mark().is_null() ? 0 : node.Mark().line + 1; }

[[noreturn]] void fail(const YAML::Node& node, const std::string& what) { throw config_error(line_of(node), what); }

// Keys the reader does not know are ignored at every level, so that a file
// written by a later version with keys of its own still loads here. Each is
// traced with its line, since a misspelt key silently changes what a set does.
void check_keys(const YAML::Node& map, std::initializer_list<const char*> known, const char* where)
{
    // Lists and empty nodes reach this point too; they have no keys to check.
    if (!map.IsMap())
        return;
    for (const auto& pair : map) {
        const std::string key = pair.first.IsScalar() ? pair.first.Scalar() : std::string("(not a text)");
        bool found = false;
        for (const char* k : known)
            found = found || key == k;
        if (!found)
            config_trace(4, "unknown key '%s' in %s at line %d ignored", key, std::string(where), line_of(pair.first));
    }
}

// A map element: a plain value there is malformed (a list stands for a
// map without keys).
void expect_map(const YAML::Node& node, const char* what)
{
    // Lists and empty nodes pass, which is why callers still test IsMap before they look up a key.
    if (node.IsScalar())
        fail(node, std::string(what) + " must be a map, not a plain value");
}

// The elements of the list under `key`: none when the key is missing or
// holds a plain or empty value; a map there is malformed.
std::vector<YAML::Node> elements(const YAML::Node& map, const char* key)
{
    std::vector<YAML::Node> out;
    if (!map.IsMap())
        return out;
    // The map is const here, so looking up a missing key yields a node that tests false and does
    // not add the key.
    const YAML::Node list = map[key];
    if (!list || !list.IsSequence()) {
        if (list && list.IsMap())
            fail(list, std::string("'") + key + "' must be a list, not a map");
        return out;
    }
    for (const auto& element : list)
        out.push_back(element);
    return out;
}

// Every text taken from the file passes through here. An empty list entry is null rather than
// scalar and is refused like a map. NUL is refused because a C path call would stop at it and act
// on a shorter name than the file holds.
std::string raw_text(const YAML::Node& node, const std::string& what)
{
    if (!node.IsScalar())
        fail(node, what + " must be a text");
    const std::string& text = node.Scalar();
    if (text.find('\0') != std::string::npos)
        fail(node, what + " holds a NUL character");
    return text;
}

// A conversion failure is rethrown through fail, so that the message carries the line of the
// offending node.
kestrune::u8string text(const YAML::Node& node, const std::string& what)
{
    const std::string bytes = raw_text(node, what);
    try {
        return kestrune::u8string(bytes);
    } catch (const std::exception&) {
        fail(node, what + " is not valid UTF-8");
    }
}

// A path's text byte for byte: validated as UTF-8 but not normalised, since
// two spellings of one name are two files on Linux.
kestrune::u8string native_text(const YAML::Node& node, const std::string& what)
{
    const std::string bytes = raw_text(node, what);
    try {
        return kestrune::u8string::from_native(bytes);
    } catch (const std::exception&) {
        fail(node, what + " is not valid UTF-8");
    }
}

// yaml-cpp's own decoder does the reading, so its other spellings, such as yes/no and on/off, are
// accepted besides true and false.
bool boolean(const YAML::Node& node, const std::string& what)
{
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
        fail(node, what + " must be true or false");
    return value;
}

// Because elements gives nothing for a plain value, "include: docs" adds no pattern; the value has
// to be written as a list.
std::vector<kestrune::u8string> texts(const YAML::Node& map, const char* key)
{
    std::vector<kestrune::u8string> out;
    for (const auto& element : elements(map, key))
        out.push_back(text(element, std::string("an entry of '") + key + "'"));
    return out;
}

// A set uuid names the set's file and cache folder: it must not be able to
// name another place.
std::string set_id(const YAML::Node& node)
{
    const std::string id = text(node, "the set uuid").str();
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
        fail(node, "set uuid '" + id + "' is not usable as a set identifier");
    return id;
}

// The same text and number give the same id on every load, so a set without a uuid keeps its
// identity between runs. The result is the SHA-256 of both joined together, as hex text.
std::string generated_id(const std::string& config_text, int n)
{
    crypto::Digest digest(crypto::Algorithm::sha256);
    digest.update(config_text + std::to_string(n));
    const std::vector<std::uint8_t> sum = digest.final();
    return KT::digest_hex(sum.data());
}

std::shared_ptr<BackupStore> make_target(kestrune::u8string where)
{
    return std::make_shared<BackupStore>(BackupLocation(std::move(where)), nullptr);
}

// Opens the set file, never through a final link; a root process follows
// no link anywhere in the path, since the folders may be the user's.
int open_set_file(const std::string& path)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The effective user decides, so a set-user-id program started by an ordinary user takes the
    // stricter route.
    if (::geteuid() != 0)
        return ::open(path.c_str(), flags);
    // The folder is opened first and the file is then looked up relative to that descriptor, so
    // swapping a folder of the path in between cannot redirect the open.
    std::string folder, name;
    vltool_split_path(path, &folder, &name);
    ns::FileDescriptor dir(vltool_open_folder_nofollow(folder));
    // The caller builds its exception from errno, so a call that might change errno must not come
    // between a failed open and the return.
    if (!dir.valid())
        return -1;
    return ::openat(dir.get(), name.c_str(), flags);
}

// The set file's bytes. A root process reads only a regular file, reached
// through no link, that root or the user it works for owns and that others
// cannot write.
std::string read_set_file(const std::string& path)
{
    ns::FileDescriptor fd(open_set_file(path));
    if (!fd.valid())
        throw std::system_error(errno, std::generic_category(), "cannot open the file");
    // The checks look at the open descriptor, not the path, so they describe the very file whose
    // bytes are read below. The regular-file test also turns away a FIFO, which the non-blocking
    // open lets through.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the file's status");
    if (!S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    if (::geteuid() == 0) {
        // getuid is the real user, the one who started a set-user-id program. For a process
        // started by root both comparisons are with 0.
        if (st.st_uid != 0 && st.st_uid != ::getuid())
            throw std::system_error(EPERM, std::generic_category(),
                                    "refused: owned by user " + std::to_string(st.st_uid) +
                                        ", neither root nor the user it is read for");
        if (st.st_mode & S_IWOTH)
            throw std::system_error(EPERM, std::generic_category(), "refused: others may write it");
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives; that is tried again and not
        // reported as a failure.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the file");
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

// The neutral configuration: a source is its path and nothing more, and no set is skipped.
// loadSets calls makeSource without testing it, so a configuration built by hand must fill it in,
// whereas skipSet may stay empty.
BackupConfig BackupConfig::identity()
{
    BackupConfig config;
    config.makeSource = [](kestrune::u8string path) {
        backup::Source source;
        source.path = std::move(path);
        return source;
    };
    config.skipSet = [](const std::string&) { return false; };
    return config;
}

// Returns an empty string when there is nothing usable, and callers then leave that entry out. The
// cases are tried in order: URL, volume uuid within the path, separate "voluuid", absolute path.
// Malformed text throws instead.
kestrune::u8string BackupConfig::resolvePath(const YAML::Node& node, const std::string& key, const BackupConfig& config)
{
    if (!node.IsMap() || !node[key]) {
        config_trace(7, "no node path for key: %s", key);
        return {};
    }
    const kestrune::u8string given = native_text(node[key], "'" + key + "'");
    const std::string& raw = given.str();
    if (raw.size() >= 3 && raw.find("://") != std::string::npos && raw[0] != ':')
        return given;
    kfs::path p(given);
    kfs::detail::collapse_separators(p);
    const kestrune::u8string normalised = p.native();
    kfs::path result;
    auto [uuid, rest] = kfs::split_uuid_path(p);
    // A uuid written into the path itself takes precedence; "voluuid" is then not consulted.
    if (!uuid.empty()) {
        result = kfs::resolve_uuid_path(uuid, rest);
    } else if (node["voluuid"]) {
        const kestrune::u8string volume = text(node["voluuid"], "'voluuid'");
        result = kfs::resolve_uuid_path(volume, p);
        if (result.empty())
            config_trace(5, "Failed to resolve {%s}/%s", volume, p);
    } else if (!p.root_directory().empty()) {
        result = p;
    } else {
        config_trace(7, "relative path ignored: %s", normalised);
    }
    // With keepUnresolvedPaths an entry whose volume cannot be found survives in its normalised
    // spelling. A relative path lands here too: "docs/a" without a volume comes back as "docs/a"
    // with the flag and is dropped without it.
    if (result.empty()) {
        config_trace(5, "Failed to resolve %s", normalised);
        if (config.flags & keepUnresolvedPaths)
            return normalised;
        return {};
    }
    return result.native();
}

// Builds the sets in file order. Unusable sets are left out, but a malformed value throws and
// discards the sets already built from this file.
std::vector<std::shared_ptr<BackupSet>> BackupConfig::loadSets(const YAML::Node& root, const std::string& configText,
                                                               const BackupConfig& config)
{
    std::vector<std::shared_ptr<BackupSet>> sets;
    if (!root || root.IsNull() || root.IsSequence())
        return sets;
    if (root.IsScalar())
        fail(root, "the document must be a map, not a plain value");
    check_keys(root, {"sets", "options", "exclude"}, "the document");

    // Entries of the list are applied in turn over the current options, so a later entry overrides
    // an earlier one. The outcome is shared by all sets of the file.
    BackupOptions options = BackupOptions::current();
    for (const auto& element : elements(root, "options")) {
        expect_map(element, "an 'options' entry");
        check_keys(element, {"twoWaySync", "hardErrorStop"}, "'options'");
        if (element.IsMap() && element["twoWaySync"])
            options.twoWaySync = boolean(element["twoWaySync"], "'twoWaySync'");
        if (element.IsMap() && element["hardErrorStop"])
            options.hardErrorStop = boolean(element["hardErrorStop"], "'hardErrorStop'");
    }
    const std::vector<kestrune::u8string> file_excludes = texts(root, "exclude");

    // Counts the sets kept so far, not positions in the list. A skipped or invalid set therefore
    // does not shift the generated ids after it, but adding a valid set further up does.
    int accepted = 0;
    for (const auto& element : elements(root, "sets")) {
        expect_map(element, "a set");
        check_keys(element, {"uuid", "include", "exclude", "force-include", "source", "from", "voluuid", "store", "to"},
                   "a set");
        std::string id;
        if (element.IsMap() && element["uuid"]) {
            id = set_id(element["uuid"]);
            // Asked before paths are resolved, so a skipped set costs no volume lookup and the
            // rest of its content is not validated.
            if (config.skipSet && config.skipSet(id)) {
                config_trace(6, "Ignoring set '%s'", id);
                continue;
            }
        } else {
            id = generated_id(configText, accepted);
            config_trace(6, "Generated set ID '%s' for config '%s'", id, configText);
        }
        auto set = std::make_shared<BackupSet>(kestrune::u8string(id), options);
        for (const auto& p : texts(element, "include"))
            set->addInclude(p);
        for (const auto& p : texts(element, "exclude"))
            set->addExclude(p);
        // The file-level patterns are added to the set's own rather than replaced by them.
        for (const auto& p : file_excludes)
            set->addExclude(p);
        for (const auto& p : texts(element, "force-include"))
            set->addForceInclude(p);

        for (const auto& source : elements(element, "source")) {
            expect_map(source, "a 'source' entry");
            check_keys(source, {"path", "voluuid"}, "a 'source' entry");
            kestrune::u8string path = resolvePath(source, "path", config);
            if (path.empty())
                continue;
            backup::Source made = config.makeSource(std::move(path));
            // The volume id is kept on the source besides the resolved path, and encodeSet writes
            // it back from there.
            if (source.IsMap() && source["voluuid"])
                made.voluuid = text(source["voluuid"], "'voluuid'").str();
            set->addSource(std::move(made));
        }
        // "from" steps in when no source was added, which includes the case where the "source"
        // list exists but none of its paths resolved. The set's own "voluuid" applies to it, since
        // resolvePath is given the set element.
        if (set->sources.empty()) {
            kestrune::u8string from = resolvePath(element, "from", config);
            if (!from.empty())
                set->addSource(config.makeSource(std::move(from)));
        }
        for (const auto& store : elements(element, "store")) {
            expect_map(store, "a 'store' entry");
            check_keys(store, {"where", "voluuid"}, "a 'store' entry");
            kestrune::u8string where = resolvePath(store, "where", config);
            if (!where.empty())
                set->addTarget(make_target(std::move(where)));
        }
        // The same fallback for targets: "to" counts once the "store" list has yielded nothing,
        // again with the set's own "voluuid".
        if (set->targets.empty()) {
            kestrune::u8string to = resolvePath(element, "to", config);
            if (!to.empty())
                set->addTarget(make_target(std::move(to)));
        }
        // The counter is not advanced here, so the next set without a uuid gets the id this one
        // would have had; no clash arises, as this one is not kept.
        if (set->sources.empty() || set->targets.empty()) {
            config_trace(5, "Ignoring invalid set %s", id);
            continue;
        }
        sets.push_back(std::move(set));
        ++accepted;
    }
    return sets;
}

// An empty result can mean a failure or a file without usable sets; error tells them apart. It is
// written on failure alone, so the caller should pass it in as null.
std::vector<std::shared_ptr<BackupSet>> BackupConfig::load(const std::string& path, const BackupConfig& config,
                                                           std::shared_ptr<KT::Error>* error)
{
    config_trace(7, "load %s", path);
    // The comparison is case-sensitive, so "a.yml" is accepted and "a.YML" is refused.
    const auto ends_with = [&](const char* ext) {
        const std::size_t n = std::strlen(ext);
        return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
    };
    if (!ends_with(".yml") && !ends_with(".yaml")) {
        config_trace(2, "unknown file: %s", path);
        if (error)
            *error = std::make_shared<KT::Error>(backup_config_error_domain, EINVAL,
                                                 kestrune::u8string::from_native(path + ": not a .yml or .yaml file"));
        return {};
    }
    std::string what;
    std::int64_t code = EINVAL;
    try {
        const YAML::Node root = YAML::Load(read_set_file(path));
        // Ids are generated from the file's path, not its content: editing a file leaves them
        // alone, moving or renaming it changes them.
        return loadSets(root, path + ":", config);
    } catch (const config_error& e) {
        what = path + ":" + (e.line() > 0 ? std::to_string(e.line()) + ":" : std::string()) + " " + e.what();
    } catch (const YAML::Exception& e) {
        what = path + ":" + (e.mark.is_null() ? std::string() : std::to_string(e.mark.line + 1) + ":") + " " + e.msg;
    } catch (const std::system_error& e) {
        // The system's error number replaces the default EINVAL, so a missing file is reported as
        // ENOENT. This handler and the two before it must precede the one for std::exception,
        // which would otherwise catch their types.
        code = e.code().value();
        what = path + ": " + e.what();
    } catch (const std::exception& e) {
        what = path + ": " + e.what();
    }
    config_trace(1, "load exception: %s", what);
    if (error) {
        kestrune::u8string message;
        // The message contains the path, whose bytes need not be valid UTF-8. If the conversion
        // throws, a fixed text takes its place so that an error is still delivered.
        try {
            message = kestrune::u8string(what);
        } catch (const std::exception&) {
            message = kestrune::u8string("set file cannot be read");
        }
        *error = std::make_shared<KT::Error>(backup_config_error_domain, code, std::move(message));
    }
    return {};
}

// The caller must pass a set, since the pointer is used unchecked. The set's options are not
// written, and excludes that came from the file level appear among the set's own.
YAML::Node BackupConfig::encodeSet(const BackupSet* set)
{
    YAML::Node node(YAML::NodeType::Map);
    node["uuid"] = set->id.str();
    const auto patterns = [&](const char* key, const ItemFilters& list) {
        // Filters of other types than FSItemRegex are left out, and a list that ends up empty
        // produces no key at all.
        YAML::Node seq(YAML::NodeType::Sequence);
        for (const auto& filter : list)
            if (dynamic_cast<const FSItemRegex*>(filter.get()))
                seq.push_back(filter->text().str());
        if (seq.size() > 0)
            node[key] = seq;
    };
    patterns("include", set->includes);
    patterns("exclude", set->excludes);
    patterns("force-include", set->forceIncludes);

    YAML::Node sources(YAML::NodeType::Sequence);
    for (const auto& source : set->sources) {
        // configuredPath is preferred where it is filled in; path is the fallback. A source with
        // neither is left out.
        const kestrune::u8string& p = source.configuredPath.empty() ? source.path : source.configuredPath;
        if (p.empty())
            continue;
        YAML::Node s(YAML::NodeType::Map);
        s["path"] = kfs::to_uuid_path(kfs::path(p)).native().str();
        if (!source.voluuid.empty())
            s["voluuid"] = source.voluuid;
        sources.push_back(s);
    }
    if (sources.size() > 0)
        node["source"] = sources;

    YAML::Node stores(YAML::NodeType::Sequence);
    for (const auto& target : set->targets) {
        if (!target)
            continue;
        const BackupLocation& location = target->location();
        // A location with a scheme is no local path, so its text is written unchanged; the others
        // are converted to the volume uuid form, which resolvePath can take apart again.
        const std::string where = location.scheme().empty() ? kfs::to_uuid_path(kfs::path(location.text())).native().str()
                                                            : location.text().str();
        if (where.empty())
            continue;
        YAML::Node s(YAML::NodeType::Map);
        s["where"] = where;
        stores.push_back(s);
    }
    if (stores.size() > 0)
        node["store"] = stores;
    return node;
}

// Wraps the set in a one-element "sets" list under a map, the layout that loadSets expects.
std::string BackupConfig::emitYAML(const BackupSet* set)
{
    YAML::Node root(YAML::NodeType::Map);
    YAML::Node sets(YAML::NodeType::Sequence);
    sets.push_back(encodeSet(set));
    root["sets"] = sets;
    YAML::Emitter out;
    // Every text quoted, so that no reader takes "yes", "123" or "~" for
    // anything but text.
    out.SetStringFormat(YAML::DoubleQuoted);
    // The emitter does not end the document with a line break, so one is added below.
    out << root;
    return std::string(out.c_str()) + "\n";
}

}  // namespace KT
