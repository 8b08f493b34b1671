/*
 * Matches a table of products against the loaded kernel modules and turns the hits into one
 * warning. The table comes from a property list in the main bundle or from the options. The
 * matching runs on the calling thread, then a block on the main queue builds the error and hands
 * it to completion. Nothing is kept between calls. A missing bundle, file or list reads as an
 * empty table, which ends in a nullopt conflict.
 */
#include "uikit/support/antivirus_check.h"

#include "base/string_extensions.h"
#include "base/utilities.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "tasks/operations/loaded_kexts.h"

#include <algorithm>

namespace {

constexpr int kCheckCatchLine = 96;

// Reads leniently: an item that is not a dictionary, lacks a name or has no usable module is
// skipped, and the rest still count. With modules ["abc", ""] only "abc" is kept; with [""] the
// whole entry is dropped, as it could not match anything.
std::vector<KTAntivirusProduct> productsFrom(const ns::Value& value)
{
    std::vector<KTAntivirusProduct> products;
    const ns::Array* list = value.arrayPtr();
    if (!list)
        return products;
    for (const auto& item : *list) {
        const ns::Dict* entry = item.dictPtr();
        if (!entry)
            continue;
        KTAntivirusProduct product;
        product.name = entry->string("name").value_or("");
        if (const ns::Array* modules = (*entry)["modules"].arrayPtr())
            for (const auto& module : *modules)
                if (const std::string* name = module.stringPtr(); name && !name->empty())
                    product.modules.push_back(*name);
        if (!product.name.empty() && !product.modules.empty())
            products.push_back(std::move(product));
    }
    return products;
}

} // namespace

std::vector<KTAntivirusProduct> KTAntivirusProductsAtPath(const std::string& path)
{
    ns::Error error;
    ns::Value value = ns::propertyListFromFile(path, &error);
    if (value.isNull())
        return {};
    return productsFrom(value);
}

std::vector<KTAntivirusProduct> KTAntivirusProducts()
{
    auto bundle = ns::Bundle::mainBundle();
    if (!bundle)
        return {};
    auto path = bundle->pathForResource(KTAntivirusProductsResource, "plist");
    return path ? KTAntivirusProductsAtPath(*path) : std::vector<KTAntivirusProduct>{};
}

std::optional<ns::Error> KTAntivirusConflictError(std::vector<std::string> found, const std::string& appName)
{
    if (found.empty())
        return std::nullopt;
    std::string message;
    if (found.size() == 1) {
        message = NSString::stringByFillingPlaceholders(
            ns::localized("\"%@\" may conflict with %@ and cause operation errors. It is recommended, though not "
                          "required, that you uninstall \"%@\" and restart before using %@."),
            {found[0], appName, found[0], appName});
    } else {
        // found is this function's own copy, so sorting it leaves the caller's order alone.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return NSString::caseInsensitiveNumericCompare(a, b) < 0;
        });
        std::string list;
        for (const auto& name : found)
            list += (list.empty() ? "" : ", ") + name;
        message = NSString::stringByFillingPlaceholders(
            ns::localized("The following antivirus applications may conflict with %@ and cause operation errors. It "
                          "is recommended, though not required, that you uninstall them and restart before using "
                          "%@.\n\n%@"),
            {appName, appName, list});
    }
    return ns::Error(KTAntivirusErrorDomain, KTAntivirusConflictCode,
                     ns::Dict{{ns::NSLocalizedDescriptionKey, ns::localized("Antivirus Potential Conflict")},
                              {ns::NSLocalizedFailureReasonErrorKey, message}});
}

void KTFindConflictingAntivirus(std::function<void(const std::optional<ns::Error>&)> completion,
                                const KTAntivirusCheckOptions& options)
{
    try {
        // A table given in the options replaces the bundle's even when it is empty; the bundle's
        // file is then not read.
        const std::vector<KTAntivirusProduct> products = options.products ? *options.products : KTAntivirusProducts();
        std::vector<std::string> found;
        for (const auto& product : products) {
            for (const auto& module : product.modules) {
                unsigned count = 0;
                // Asks for one module at a time, so that a hit can be tied to this product; a
                // joint count over several products would not tell whose module is loaded.
                KTCountLoadedKexts({module}, &count, KTCountLoadedKextsExact, options.root);
                if (count > 0) {
                    found.push_back(product.name);
                    break; // each product once
                }
            }
        }
        // The block holds copies of found and completion, since it may run after this function has
        // returned. The surrounding try covers the search, not what completion does later on the
        // main queue.
        ns::mainQueue().async([found, completion] {
            auto bundle = ns::Bundle::mainBundle();
            const std::string appName = bundle ? NSBundle::humanReadableName(*bundle) : std::string("Velmora");
            if (completion)
                completion(KTAntivirusConflictError(found, appName));
        });
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s Backtrace: %s", kCheckCatchLine, e.what(), "");
    }
}
