// The antivirus-conflict check: whether a known on-access scanner's kernel
// module is loaded, since such scanners can disturb disk operations.
//
//   KTFindConflictingAntivirus([](const std::optional<ns::Error>& conflict) {
//       if (conflict) notify(*conflict);
//   });
//
// The products come from the data file "AntivirusProducts.plist" in the
// main bundle's resources: an array of {"name": display name, "modules":
// [kernel module names]}. A product is named when one of its modules is
// loaded (KTCountLoadedKexts, exact). An entry lands in that file only
// once its module name is confirmed by the vendor's own publication; an
// empty list (or none) finds nothing.
//
// The conflict: domain "com.kestrunelabs", code 22, with the description
// "Antivirus Potential Conflict" and a failure reason naming the product or,
// sorted, the products.
#pragma once

#include "platform/foundation/error.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr char KTAntivirusErrorDomain[] = "com.kestrunelabs";
inline constexpr std::int64_t KTAntivirusConflictCode = 22;
inline constexpr char KTAntivirusProductsResource[] = "AntivirusProducts";

struct KTAntivirusProduct {
    std::string name;
    std::vector<std::string> modules;
};

// The table of the main bundle (empty without one), or of a file.
std::vector<KTAntivirusProduct> KTAntivirusProducts();
std::vector<KTAntivirusProduct> KTAntivirusProductsAtPath(const std::string& path);

// The conflict error for the names found (nullopt for none), as the check
// makes it; appName fills the message.
std::optional<ns::Error> KTAntivirusConflictError(std::vector<std::string> found, const std::string& appName);

struct KTAntivirusCheckOptions {
    std::optional<std::vector<KTAntivirusProduct>> products; // the bundle's table unless given
    std::string root;                                        // the modules list's root ("": this system)
};

// Runs the check on the calling thread (the application calls it on a
// background queue) and calls completion on the main queue.
void KTFindConflictingAntivirus(std::function<void(const std::optional<ns::Error>&)> completion,
                                const KTAntivirusCheckOptions& options = {});
inline void KTAntivirusConflictCheck(std::function<void(const std::optional<ns::Error>&)> completion)
{
    KTFindConflictingAntivirus(std::move(completion));
}
