/*
 * Derives two kinds of machine identifier by hashing machine properties with fixed salts, so the
 * raw host id does not appear in the result. Kind 1 hashes the host id alone; kind 2 joins the
 * texts of several sources and hashes them in two rounds. The sources are replaceable callbacks
 * kept in one process-wide State, next to caches of finished results, which set_sources empties.
 * The KT functions at the end fill records, cache them and turn them into text; failure shows as
 * kind 0, null, nullopt or the fallback text, depending on the function.
 */
#include "base/machine_id.h"

#include "base/text_utils.h"
#include "platform/crypto/digest.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr char kFallbackID[] = "00000000-0000-0000-C000-000000000046";

// Fixed for good: every program of the suite derives the same identifiers.
constexpr std::array<std::uint8_t, 24> kKind1Salt = {
    0x80, 0x6f, 0x2d, 0xd8, 0xa0, 0x38, 0xcb, 0x0a, 0x8c, 0xdd, 0x7c, 0x53,
    0x5e, 0x12, 0x8d, 0x0d, 0xff, 0xd9, 0x77, 0xa9, 0xf6, 0xd6, 0xba, 0xa0,
};
// Follows the joined source texts in the first round of derive_kind2.
constexpr std::array<std::uint8_t, 128> kKind2FirstSalt = {
    0xba, 0xea, 0x27, 0xcd, 0x82, 0xa4, 0x43, 0xcb, 0x4d, 0x9a, 0x49, 0xbd, 0xf1, 0xfa, 0x4d, 0x01,
    0x86, 0xb4, 0x39, 0xbd, 0x93, 0x0f, 0xfb, 0x0e, 0x7b, 0x70, 0x64, 0xab, 0x09, 0x72, 0x1f, 0xff,
    0x4e, 0x95, 0x98, 0xef, 0x83, 0x14, 0xf3, 0xe7, 0x47, 0x3b, 0xa0, 0xbd, 0x4a, 0x1c, 0xc4, 0x01,
    0xbb, 0xbb, 0xbf, 0xf6, 0xd9, 0x2f, 0x02, 0xd4, 0xfe, 0x52, 0x52, 0x01, 0xd2, 0x7f, 0x30, 0xd1,
    0x6a, 0x5f, 0x7d, 0x82, 0x30, 0x2a, 0xc2, 0x0f, 0x16, 0xea, 0x8c, 0x51, 0x02, 0x2c, 0x4f, 0x29,
    0xc3, 0xb6, 0x5f, 0x34, 0x70, 0xf3, 0xba, 0xbb, 0x3e, 0x9f, 0xe9, 0x7a, 0x08, 0xd0, 0xa4, 0x21,
    0x10, 0x9a, 0x17, 0xc5, 0xf2, 0xa2, 0xc0, 0x28, 0x6c, 0xdd, 0x87, 0x70, 0x6e, 0x0e, 0x86, 0xd9,
    0x98, 0xa6, 0xd7, 0xe0, 0xe8, 0xc6, 0x93, 0x1c, 0x4a, 0x63, 0x59, 0xbf, 0x3d, 0xdf, 0x89, 0xeb,
};
// Follows the 64-byte SHA-512 result in the second round, which makes 128 bytes of SHA-256 input.
constexpr std::array<std::uint8_t, 64> kKind2SecondSalt = {
    0x4a, 0x93, 0xd3, 0xd8, 0xba, 0xcc, 0xa0, 0xd1, 0xdb, 0x01, 0xed, 0x04, 0x64, 0x4e, 0xe2, 0x04,
    0x80, 0x02, 0x2a, 0xa1, 0x7e, 0x98, 0x95, 0xfb, 0xab, 0xa9, 0xf6, 0xcc, 0x88, 0x79, 0x9b, 0xee,
    0xb4, 0x72, 0x6f, 0x6f, 0x0c, 0x8b, 0xfa, 0x06, 0x39, 0xf3, 0x7e, 0xec, 0x19, 0xf8, 0x7b, 0x02,
    0x5f, 0x41, 0xa9, 0xf7, 0x92, 0x0b, 0x27, 0x24, 0x26, 0xb1, 0x9a, 0x8e, 0x10, 0xba, 0x3d, 0x51,
};

// Model texts are read into a buffer of this size, as the platform's model
// query is.
constexpr std::size_t kModelBufferSize = 1024;

// Reads at most limit bytes of a small file; nullopt when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    std::string text(limit, '\0');
    std::size_t got = 0;
    // One read may return less than asked, so the loop runs until limit bytes are in or read gives
    // 0 at the end of the file.
    while (got < limit) {
        ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// The mutex guards sources alone; the cache slots and kind1Text are atomics, read without it.
struct State {
    std::mutex mutex;
    KT::machine_id::sources sources;
    // One slot per kind (index 1 and 2); filled once by compare-and-swap.
    std::atomic<const KTAnonymousMachineIDBytes*> cache[3] = {};
    std::atomic<const kestrune::u8string*> kind1Text{nullptr};
};

State& state()
{
    // Never freed: cached records are handed out by pointer copy until the
    // process ends.
    static State* s = [] {
        auto* st = new State();
        st->sources = KT::machine_id::default_sources();
        return st;
    }();
    return *s;
}

// Returns a copy, so that the callbacks, which may read files, run after the lock is released.
KT::machine_id::sources current_sources()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.sources;
}

void trace_source(std::uint16_t event, std::uint8_t level, const char* text)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::machine_id, event, level, text);
}

// SHA-1 over the 16 raw id bytes, then the salt. The digest fills 20 bytes; the last 12 of out
// stay as the caller left them, which is why KTGetAnonymousMachineIDBytes clears the record first.
bool derive_kind1(std::uint8_t out[32])
{
    auto id = current_sources().host_uuid();
    if (!id)
        return false;
    crypto::Digest sha1(crypto::Algorithm::sha1);
    sha1.update(id->data(), id->size());
    sha1.update(kKind1Salt.data(), kKind1Salt.size());
    sha1.final(out);
    return true;
}

// Places dashes as in a UUID for the first 16 bytes, then one before each further group of four.
// 20 bytes give 40 digits and 5 dashes, 45 characters; 32 bytes give 64 digits and 8 dashes, 72
// characters.
std::string text_of(const std::uint8_t* digest, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10 || (i >= 16 && i % 4 == 0))
            text += '-';
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

// The copy is malloc memory, to be released with free; null when the allocation fails.
char* copy_c_string(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

} // namespace

namespace KT::machine_id {

// Accepts exactly 32 hexadecimal digits and at most one newline after them; dashes or a second
// newline make the length wrong and give nullopt. Each pair of digits becomes one byte: "3f" gives
// 3 * 16 + 15 = 63.
std::optional<host_id> parse_machine_id(const std::string& text)
{
    std::string_view t(text);
    if (t.ends_with('\n'))
        t.remove_suffix(1);
    if (t.size() != 32)
        return std::nullopt;
    host_id id{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = KT::hex_digit_value(t[2 * i]), lo = KT::hex_digit_value(t[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return id;
}

// Cuts at the first NUL, since device-tree strings end in one, then trims white space at both
// ends. A text of nothing else gives an empty string, which makes file_sources try the next file.
std::string parse_model(const std::string& text)
{
    std::string model = text.substr(0, text.find('\0'));
    auto first = model.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    auto last = model.find_last_not_of(" \t\r\n");
    return model.substr(first, last - first + 1);
}

// Gives 32 digits and 4 dashes, 36 characters. Kind 2 hashes this text, not the raw bytes, so a
// change of case or dashes would change its identifiers.
std::string host_uuid_text(const host_id& id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[id[i] >> 4];
        text += digits[id[i] & 0x0F];
    }
    return text;
}

// The callbacks own copies of the paths and read the files anew at each call. The first file with
// a usable content wins, so the order of the paths is the order of preference.
sources file_sources(std::vector<std::string> id_files, std::vector<std::string> model_files, bool use_architecture)
{
    sources s;
    s.host_uuid = [id_files]() -> std::optional<host_id> {
        // The limit of 64 bytes exceeds the 33 of a valid file, so an overlong file is seen as
        // such and rejected instead of being cut to a valid length.
        for (const auto& path : id_files)
            if (auto text = read_small_file(path, 64))
                if (auto id = parse_machine_id(*text))
                    return id;
        return std::nullopt;
    };
    s.hardware_model = [model_files, use_architecture]() -> std::string {
        for (const auto& path : model_files)
            if (auto text = read_small_file(path, kModelBufferSize - 1))
                if (std::string model = parse_model(*text); !model.empty())
                    return model;
        if (use_architecture) {
            utsname names{};
            if (::uname(&names) == 0)
                return parse_model(names.machine);
        }
        return {};
    };
    return s;
}

sources default_sources()
{
    return file_sources({"/etc/machine-id", "/var/lib/dbus/machine-id"},
                        {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"});
}

// An empty callback is replaced by the default one, so the code that calls them needs no check.
// The caches are emptied because their results came from the old sources.
void set_sources(sources s)
{
    sources defaults = default_sources();
    if (!s.host_uuid)
        s.host_uuid = defaults.host_uuid;
    if (!s.hardware_model)
        s.hardware_model = defaults.hardware_model;
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.sources = std::move(s);
    // Dropped records stay allocated: another thread may be copying one.
    for (auto& slot : st.cache)
        slot.store(nullptr);
    st.kind1Text.store(nullptr);
}

// The order of the entries is part of the kind 2 identifier, since derive_kind2 joins their texts
// in it. Nothing is read here for the entries: their producers run only when derive_kind2 calls
// them.
PlatformData platform_data()
{
    sources s = current_sources();
    PlatformData data;
    data.push_back({[host = s.host_uuid]() -> std::string {
                        auto id = host();
                        return id ? host_uuid_text(*id) : std::string();
                    },
                    [](const std::string& text) {
                        // A host id gives 36 characters, so a missing one, which gives an empty
                        // text, is invalid.
                        return text.size() < 32 ? data_validity::invalid : data_validity::usable;
                    },
                    1});
    data.push_back({s.hardware_model,
                    [](const std::string& text) { return text.empty() ? data_validity::invalid : data_validity::usable; },
                    2});
    return data;
}

// Returns false, with out untouched, as soon as one source is invalid. An unavailable source is
// only skipped, and the identifier is then made from the others.
bool derive_kind2(const PlatformData& data, std::uint8_t out[32])
{
    std::string accumulated;
    for (const auto& source : data) {
        std::string text = source.producer ? source.producer() : std::string();
        data_validity validity = source.validity ? source.validity(text) : data_validity::usable;
        if (validity == data_validity::unavailable) {
            trace_source(source.number, 6, "UA");
            continue;
        }
        if (validity == data_validity::invalid) {
            trace_source(source.number, 1, "");
            return false;
        }
        // No separator goes between the texts; adding one would change the identifiers.
        accumulated += text;
    }
    crypto::Digest sha512(crypto::Algorithm::sha512);
    sha512.update(accumulated);
    sha512.update(kKind2FirstSalt.data(), kKind2FirstSalt.size());
    std::uint8_t first[crypto::kSHA512Length];
    sha512.final(first);
    crypto::Digest sha256(crypto::Algorithm::sha256);
    sha256.update(first, sizeof first);
    sha256.update(kKind2SecondSalt.data(), kKind2SecondSalt.size());
    sha256.final(out);
    return true;
}

const std::array<std::uint8_t, 24>& kind1_salt()
{
    return kKind1Salt;
}

const std::array<std::uint8_t, 128>& kind2_first_salt()
{
    return kKind2FirstSalt;
}

const std::array<std::uint8_t, 64>& kind2_second_salt()
{
    return kKind2SecondSalt;
}

} // namespace KT::machine_id

// Returns the kind on success and 0 on failure, for an unknown kind or for a null record. The
// digest is cleared before the derivation, for the bytes kind 1 does not fill, and again after a
// failure.
int KTGetAnonymousMachineIDBytes(KTAnonymousMachineIDBytes* record, int kind)
{
    if (!record)
        return 0;
    std::memset(record->digest, 0, sizeof record->digest);
    bool ok = false;
    if (kind == 1)
        ok = derive_kind1(record->digest);
    else if (kind == 2)
        ok = KT::machine_id::derive_kind2(KT::machine_id::platform_data(), record->digest);
    record->kind = ok ? kind : 0;
    if (!ok)
        std::memset(record->digest, 0, sizeof record->digest);
    return record->kind;
}

// Both pointers may be null. fromCache tells whether the slot was already filled on entry, so it
// is 0 even when another thread's record is used in the end.
int KTCachedAnonymousMachineIDBytes(KTAnonymousMachineIDBytes* record, int kind, std::uint8_t* fromCache)
{
    KTAnonymousMachineIDBytes zero{};
    if (kind != 1 && kind != 2) {
        if (fromCache)
            *fromCache = 0;
        if (record)
            *record = zero;
        return 0;
    }
    auto& slot = state().cache[kind];
    if (const KTAnonymousMachineIDBytes* cached = slot.load()) {
        if (fromCache)
            *fromCache = 1;
        if (record)
            *record = *cached;
        return cached->kind;
    }
    if (fromCache)
        *fromCache = 0;
    auto* fresh = new KTAnonymousMachineIDBytes{};
    // A failure is not stored, so the next call tries the derivation again.
    if (KTGetAnonymousMachineIDBytes(fresh, kind) != kind) {
        delete fresh;
        if (record)
            *record = zero;
        return 0;
    }
    // When the exchange fails, it writes the record found in the slot into expected.
    const KTAnonymousMachineIDBytes* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh)) {
        // Another thread published first; use its record.
        delete fresh;
        fresh = const_cast<KTAnonymousMachineIDBytes*>(expected);
    }
    if (record)
        *record = *fresh;
    return fresh->kind;
}

// A null record or one of kind 0 gives the fallback text, so a failed derivation still yields a
// string. The caller frees the result.
char* KTAnonymousMachineIDString(const KTAnonymousMachineIDBytes* record)
{
    if (record && record->kind == 1)
        return copy_c_string(text_of(record->digest, 20));
    if (record && record->kind == 2)
        return copy_c_string(text_of(record->digest, 32));
    return copy_c_string(kFallbackID);
}

// Derives anew at each call, past the record cache, and gives null instead of the fallback text
// when there is no identifier.
char* KTCopyAnonymousMachineIDCString()
{
    KTAnonymousMachineIDBytes record{};
    if (KTGetAnonymousMachineIDBytes(&record, 1) != 1)
        return nullptr;
    return KTAnonymousMachineIDString(&record);
}

// Keeps the first successful text until set_sources drops it; a failure gives nullopt and is not
// kept. The caller gets its own copy.
std::optional<kestrune::u8string> KTCopyAnonymousMachineID()
{
    auto& slot = state().kind1Text;
    if (const kestrune::u8string* kept = slot.load())
        return *kept;
    char* text = KTCopyAnonymousMachineIDCString();
    if (!text)
        return std::nullopt;
    auto* fresh = new kestrune::u8string(text);
    std::free(text);
    const kestrune::u8string* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh)) {
        delete fresh; // the first caller's text stays
        return *expected;
    }
    return *fresh;
}

const char* KTFallbackMachineIDCString()
{
    return kFallbackID;
}

const kestrune::u8string& KTFallbackMachineID()
{
    // Allocated once and not freed, so the reference stays valid even while the process is
    // exiting.
    static const auto* id = new kestrune::u8string(kFallbackID);
    return *id;
}
