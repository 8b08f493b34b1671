#include "platform/foundation/error.h"

#include <cerrno>
#include <cstring>

namespace ns {

namespace {

constexpr char kDomainKey[] = "domain";
constexpr char kCodeKey[] = "code";
constexpr char kUserInfoKey[] = "userInfo";

std::optional<Error> errorFromDictionary(const Dict& dict) {
    const auto domain = dict.string(kDomainKey);
    const auto code = dict.int64(kCodeKey);
    if (!domain || !code) {
        return std::nullopt;
    }
    const Value& info = dict[kUserInfoKey];
    if (!info.isNull() && !info.isDict()) {
        return std::nullopt;
    }
    return Error(*domain, *code, info.dict().value_or(Dict{}));
}

} // namespace

Error::Error(std::string domain, std::int64_t code, Dict userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::posix(int code, Dict userInfo) { return Error(NSPOSIXErrorDomain, code, std::move(userInfo)); }

Error Error::fromErrno(Dict userInfo) {
    const int saved = errno;
    return posix(saved, std::move(userInfo));
}

std::string Error::localizedDescription() const {
    if (auto text = userInfo_.string(NSLocalizedDescriptionKey)) {
        return *text;
    }
    if (auto reason = localizedFailureReason()) {
        return "The operation could not be completed. " + *reason;
    }
    if (domain_ == NSPOSIXErrorDomain && code_ > 0 && code_ < 4096) {
        // strerrordesc_np: the text without locale and thread-safety issues.
        if (const char* text = strerrordesc_np(static_cast<int>(code_))) {
            return text;
        }
    }
    return "The operation could not be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::optional<std::string> Error::localizedFailureReason() const {
    return userInfo_.string(NSLocalizedFailureReasonErrorKey);
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
    return userInfo_.string(NSLocalizedRecoverySuggestionErrorKey);
}

std::vector<std::string> Error::localizedRecoveryOptions() const {
    std::vector<std::string> options;
    if (const auto array = userInfo_.array(NSLocalizedRecoveryOptionsErrorKey)) {
        for (const auto& option : *array) options.push_back(option.isString() ? option.stringValue() : std::string());
    }
    return options;
}

std::optional<Error> Error::underlyingError() const {
    if (auto dict = userInfo_.dict(NSUnderlyingErrorKey)) {
        return errorFromDictionary(*dict);
    }
    return std::nullopt;
}

Dict Error::dictionaryRepresentation() const {
    Dict dict{{kDomainKey, domain_}, {kCodeKey, code_}};
    if (!userInfo_.empty()) {
        dict.set(kUserInfoKey, userInfo_);
    }
    return dict;
}

std::optional<Error> Error::fromDictionary(const Dict& dict) { return errorFromDictionary(dict); }

std::string Error::description() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
}

bool fail(Error* out, Error error) {
    if (out) {
        *out = std::move(error);
    }
    return false;
}

} // namespace ns
