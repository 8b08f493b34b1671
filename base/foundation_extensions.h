// Small extensions of the Foundation layer that the whole suite shares.
//
// The larger families live beside this header:
//   base/version_numbers.h    packed versions, system versions, bundle versions
//   base/string_extensions.h  character sets, comparison, trimming, time
//                             intervals for people, Base64, upper-case formatter
//   base/file_extensions.h    folder counts and sizes, volume name and limits,
//                             free names, folder equality, file digests
//   base/volume_icon.h        custom volume icons, the recovery-volume mark
//
// Here: persistent references to files, applications by identifier, local
// midnight, run-loop and timer helpers, call stacks for logs, weak
// references usable as keys, distinct null markers, update-feed dates and
// the console user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/number_formatter.h"
#include "platform/foundation/value.h"

namespace kestrune::filesystem::v1 {
struct principal;
}

namespace NSURL {

// Persistent references to files. Linux has no sandbox to carry access
// rights across launches, so a bookmark records where the item is: its
// real path (symbolic links resolved), whether read-only access was asked
// for, and, when made inside a document, its path relative to the
// document's folder. The bytes are a binary property list.
//
// Nothing (and the error message "failed to create security-scoped
// bookmark to <path>: <reason>") when the item cannot be found.
std::optional<ns::Data> _persistentAccessBookmarkWithContainer(const std::string& url,
                                                                const std::optional<std::string>& document,
                                                                bool readOnly);
std::optional<ns::Data> persistentAccessBookmark(const std::string& url);
std::optional<ns::Data> persistentAccessReadOnlyBookmark(const std::string& url);
std::optional<ns::Data> persistentAccessBookmarkContainedInDocument(const std::string& url,
                                                                    const std::string& document);

// The item a bookmark leads to: with a document, first the place relative
// to the document's folder, then the recorded path; the first that exists.
// Nothing for no bookmark; nothing and the error message "failed to resolve
// security-scoped bookmark: <reason>" when the bytes are no bookmark or the
// item is gone.
std::optional<std::string> URLWithPersistentAccessBookmark(const std::optional<ns::Data>& bookmark,
                                                           const std::optional<std::string>& document);

// The path with each component appended in order, one "/" between.
std::string URLByAppendingPathComponents(const std::string& url, const std::vector<std::string>& components);

// The applications known under an identifier: the desktop entries
// "<identifier>.desktop" in the "applications" folder of each XDG data
// folder ($XDG_DATA_HOME, then $XDG_DATA_DIRS; the defaults in a privileged
// process), the user's first. An identifier that cannot be a file name
// (empty, "." or "..", holding "/") gives none and EINVAL.
std::vector<std::string> URLsForBundleIdentifier(const std::string& identifier, ns::Error* error = nullptr);

// The desktop entry of the application that opens the item by default, as
// xdg-mime(1) answers for the item's type; nothing, with the error, when
// xdg-mime is missing (ENOENT) or knows no application (ENOTSUP).
std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, ns::Error* error = nullptr);

} // namespace NSURL

namespace NSCalendar {

// The start of tomorrow in local time (the TZ of the process), read on the
// clock given (the process default otherwise).
ns::Date midnight();
ns::Date midnight(const ns::Clock& clock);
// The start of the local day that holds the moment.
ns::Date midnightOfDay(ns::Date day);

} // namespace NSCalendar

namespace NSNumberFormatter {
// The formatter's text for the value boxed as a number of that type (a
// float is widened to the double it stands for).
std::optional<std::string> stringFromUnsignedInt(const ns::NumberFormatter& formatter, unsigned int value);
std::optional<std::string> stringFromInt(const ns::NumberFormatter& formatter, int value);
std::optional<std::string> stringFromUnsignedInteger(const ns::NumberFormatter& formatter, unsigned long value);
std::optional<std::string> stringFromInteger(const ns::NumberFormatter& formatter, long value);
std::optional<std::string> stringFromUnsignedLongLong(const ns::NumberFormatter& formatter, unsigned long long value);
std::optional<std::string> stringFromFloat(const ns::NumberFormatter& formatter, float value);
std::optional<std::string> stringFromDouble(const ns::NumberFormatter& formatter, double value);
} // namespace NSNumberFormatter

namespace NSProcessInfo {
// Every processor the suite runs on is 64-bit.
constexpr bool isProcessor64bitCapable() { return true; }
} // namespace NSProcessInfo

namespace NSRunLoop {
// One pass of the loop (the calling thread's loop when none is given): it
// returns once a posted block ran or a descriptor was served, or when the
// seconds have passed.
ns::RunLoop::RunResult waitForEventWithTimeout(double seconds);
ns::RunLoop::RunResult waitForEventWithTimeout(ns::RunLoop& loop, double seconds);
} // namespace NSRunLoop

namespace NSTimer {
// Seconds of slack for a timer of the interval: 0 below a millisecond,
// otherwise a tenth of the interval, at most 1 second.
double defaultToleranceForTimerInterval(double seconds);
} // namespace NSTimer

namespace NSException {
// The return addresses as "0x%lx" texts in order, and one more entry, the
// start address of the lowest mapping of the process ("0x%llx"; all bits
// set when unknown), against which a reader relates the addresses to the
// program's load address.
std::vector<std::string> kt_formattedCallStackReturnAddresses(const std::vector<std::uintptr_t>& returnAddresses);
} // namespace NSException

namespace KT {

// The return addresses of the calling thread's stack (backtrace(3)),
// innermost first; a catch block takes them for the message it writes.
std::vector<std::uintptr_t> call_stack_return_addresses();

// The start of the lowest mapped region of the process (/proc/self/maps),
// found once; UINT64_MAX when it cannot be read.
std::uint64_t lowest_mapped_address();

namespace detail {
std::optional<std::uint64_t> lowest_mapped_address_from_maps(std::string_view maps);

// The user id of ACTIVE_UID in a logind seat file; -1 when absent.
int active_user_from_seat_file(std::string_view contents);

// The folders that hold desktop entries, most preferred first.
std::vector<std::string> application_folders();
// URLForDefaultApplicationOpeningURL through the given xdg-mime and folders.
std::optional<std::string> default_application(const std::string& url, const std::string& xdgMime,
                                               const std::vector<std::string>& applicationFolders,
                                               ns::Error* error);
std::vector<std::string> desktop_entries(const std::string& identifier,
                                         const std::vector<std::string>& applicationFolders, ns::Error* error);
} // namespace detail
} // namespace KT

// The user logged in at the console (the active user of logind's seat0),
// or id -1 when nobody is.
kestrune::filesystem::v1::principal KTConsoleUser();

// A reference to an object that does not keep it alive, usable as a key:
// its hash is the object's, taken when the reference was made, and stays
// when the object goes. Two references are equal while both objects live
// and are equal by their own operator== (by identity for types without
// one); a reference whose object is gone equals no other.
template <class T>
class KTWeakObjectReference {
public:
    explicit KTWeakObjectReference(const std::shared_ptr<T>& object)
        : objHash_(hashOf(object.get())), weakObject_(object)
    {
    }

    std::shared_ptr<T> weakObject() const { return weakObject_.lock(); }
    std::size_t hash() const { return objHash_; }

    bool isEqual(const KTWeakObjectReference& other) const
    {
        const auto a = weakObject_.lock();
        const auto b = other.weakObject_.lock();
        if (!a || !b)
            return false;
        if constexpr (requires(const T& x) { { x == x } -> std::convertible_to<bool>; })
            return *a == *b;
        else
            return a == b;
    }
    friend bool operator==(const KTWeakObjectReference& a, const KTWeakObjectReference& b) { return a.isEqual(b); }

    struct Hash {
        std::size_t operator()(const KTWeakObjectReference& r) const { return r.hash(); }
    };

private:
    static std::size_t hashOf(const T* object)
    {
        if (!object)
            return 0;
        if constexpr (requires(const T& x) { { x == x } -> std::convertible_to<bool>; std::hash<T>{}(x); })
            return std::hash<T>{}(*object);
        else
            return std::hash<const T*>{}(object);
    }

    std::size_t objHash_;
    std::weak_ptr<T> weakObject_;
};

// A null marker of which every instance is a distinct object (unlike a
// shared null value): two placeholders made apart never compare equal.
class KTNullDistinct {
public:
    virtual ~KTNullDistinct() = default;

    static std::shared_ptr<KTNullDistinct> null() { return std::make_shared<KTNullDistinct>(); }

    // True for a KTNullDistinct or an object of a class derived from it.
    template <class T>
    static bool isNull(const std::shared_ptr<T>& object)
    {
        if (!object)
            return false;
        if constexpr (std::is_base_of_v<KTNullDistinct, T>)
            return true;
        else if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<const KTNullDistinct*>(object.get()) != nullptr;
        else
            return false;
    }
};

// Dates of update feeds, in the feeds' fixed English form
// "Tue, 15 Dec 2026 21:00:00 +0000" (day and month names in English, the
// zone as +hhmm or -hhmm, or GMT or UTC).
namespace KTAppcastUtils {
std::optional<ns::Date> dateFromString(std::string_view text);
} // namespace KTAppcastUtils
