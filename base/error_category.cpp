#include "base/error_category.h"

#include "platform/foundation/error.h"
#include "platform/net/url_request.h"

#include <string>

namespace KT {
namespace {

// The text of a code as its Foundation error describes it.
std::string foundation_description(const char* domain, int code) {
    try {
        return ns::Error(domain, code).localizedDescription();
    } catch (...) {
        return {};
    }
}

class Cocoa_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "Cocoa"; }
    std::string message(int code) const override {
        return foundation_description(ns::NSCocoaErrorDomain, code);
    }
};

class NSURL_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "NSURL"; }
    // The transport layer's own words for its codes.
    std::string message(int code) const override {
        const char* text = ns::URLErrorDescription(code);
        return text ? text : std::string();
    }
};

class OSStatus_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "OSStatus"; }
    std::string message(int code) const override {
        return foundation_description(osstatus_error_domain, code);
    }
};

} // namespace

const std::error_category& cocoa_category() noexcept {
    static const Cocoa_error_category category;
    return category;
}

const std::error_category& nsurl_category() noexcept {
    static const NSURL_error_category category;
    return category;
}

const std::error_category& osstatus_category() noexcept {
    static const OSStatus_error_category category;
    return category;
}

const std::error_category& category_for_domain(std::string_view domain) noexcept {
    if (domain == ns::NSCocoaErrorDomain) {
        return cocoa_category();
    }
    if (domain == ns::NSURLErrorDomain) {
        return nsurl_category();
    }
    if (domain == osstatus_error_domain) {
        return osstatus_category();
    }
    return std::system_category();
}

const std::error_category& category_for_error(const ns::Error* error) noexcept {
    if (!error) {
        return std::system_category();
    }
    return category_for_domain(error->domain());
}

std::error_code make_error_code(std::string_view domain, std::int64_t code) noexcept {
    return {static_cast<int>(code), category_for_domain(domain)};
}

std::error_code make_error_code(const ns::Error* error) noexcept {
    if (!error) {
        return {0, std::system_category()};
    }
    return make_error_code(error->domain(), error->code());
}

} // namespace KT
