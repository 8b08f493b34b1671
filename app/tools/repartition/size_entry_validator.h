// Checks the size a user types into a text field against a minimum and a
// maximum, shows the limits as the field's tooltip, tells its delegate why an
// entry is refused, and hands the owner the size in bytes.
//
//   VLSizeEntryValidator validator;
//   validator.setDelegate(pane);            // told of each refusal
//   validator.setSizeEntryControl(field);
//   validator.setMinSize(52428800);
//   validator.setMaxSize(free);
//   // the field's textEdited -> controlTextDidChange, editingFinished -> controlTextDidEndEditing
//   if (validator.validate()) if (auto bytes = validator.size()) act(*bytes);
//
// Texts are read as the byte-value parser reads them: a whole number of
// bytes, or a number in the locale's decimal notation and a unit K, M, G, T,
// P or E (1000-based, 1024-based with "i": "1.5 GiB"). A refused entry is
// never turned into another size: the field keeps what the user typed, the
// delegate gets the reason (naming the limit when it is one), and size()
// answers nothing until the field holds an acceptable size.
#pragma once

#include <QLocale>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_values.h"
#include "platform/foundation/error.h"

class QLineEdit;
class VLSizeEntryValidator;

inline constexpr char VLSizeEntryErrorDomain[] = "vl.errorDomain";
// userInfo key of a refusal for a limit: the limit in bytes.
inline constexpr char VLSizeEntryLimitKey[] = "VLSizeEntryLimit";

// The results of a check.
inline constexpr int VLSizeEntryInvalid = -1;
inline constexpr int VLSizeEntryValid = 0;
inline constexpr int VLSizeEntryTooSmall = 1;
inline constexpr int VLSizeEntryTooLarge = 2;

class VLSizeEntryValidatorDelegate {
public:
    virtual ~VLSizeEntryValidatorDelegate() = default;
    // A refused entry: domain "vl.errorDomain", the result as the code, the
    // message as the localized description and, for a limit, the limit
    // under VLSizeEntryLimitKey.
    virtual void sizeEntryValidator(VLSizeEntryValidator& validator, const ns::Error& error) = 0;
};

class VLSizeEntryValidator {
public:
    // Numbers in the notation of the user's locale (QLocale()).
    VLSizeEntryValidator();
    explicit VLSizeEntryValidator(const QLocale& locale);

    std::uint64_t minSize() const { return minSize_; }
    std::uint64_t maxSize() const { return maxSize_; }
    // The limits as the user sees them: each formatted and read back.
    std::uint64_t UIMinSize() const { return UIMinSize_; }
    std::uint64_t UIMaxSize() const { return UIMaxSize_; }
    void setUIMinSize(std::uint64_t bytes) { UIMinSize_ = bytes; }
    void setMinSize(std::uint64_t bytes);
    // 0 and 2^64 - 1 mean no maximum for the tooltip.
    void setMaxSize(std::uint64_t bytes);

    QLineEdit* sizeEntryControl() const;
    // Kept weakly; a new field gets the tooltip.
    void setSizeEntryControl(QLineEdit* field);
    void setDelegate(std::weak_ptr<VLSizeEntryValidatorDelegate> delegate) { delegate_ = std::move(delegate); }

    // The formatter of the field's text, the tooltip and the messages
    // (1000-based units, the locale's decimal mark).
    const KTByteValue& byteCountFormatter() const { return formatter_; }
    std::string stringFromByteCount(std::uint64_t bytes) const;

    // The field's size in bytes: the text read, with the displayed minimum
    // and maximum standing for the exact limits. nullopt, with the reason in
    // *error, when the text is no size or lies outside the limits.
    std::optional<std::uint64_t> size(ns::Error* error = nullptr) const;
    std::optional<std::uint64_t> sizeForString(const std::string& text, ns::Error* error = nullptr) const;
    // The field shows bytes.
    void setSize(std::uint64_t bytes);

    // Runs the end-of-editing check on the field's text; true when it holds
    // an acceptable size (or there is no field).
    bool validate();
    void updateTooltip();
    // The field's tooltip text for the current limits (empty: none).
    QString toolTipText() const;

    // VLSizeEntryValid, VLSizeEntryInvalid, VLSizeEntryTooSmall or VLSizeEntryTooLarge.
    int validateSizeString(const std::string& text) const;
    // The check while typing: a text of digits, separators and spaces alone
    // waits for the end of editing, and too small waits too.
    void validateEnteredSize(const QString& text);
    void controlTextDidChange(const QString& text) { validateEnteredSize(text); }
    // The check at the end of editing (the field's own text).
    void controlTextDidEndEditing();
    void controlTextDidEndEditing(const QString& text);
    // Reports a refused entry: a beep and the delegate's call. The field keeps its text.
    void handleInvalidSizeResult(int code);

    // The message and the error of a result.
    std::string messageForResult(int code) const;
    ns::Error errorForResult(int code) const;
    // The limit a result names (too small: the minimum, too large: the
    // maximum), for a button that puts it in the field.
    std::optional<std::uint64_t> limitForResult(int code) const;
    // Puts that limit in the field; false when the result names none.
    bool applyLimitForResult(int code);

private:
    std::uint64_t roundTrip(std::uint64_t bytes) const;
    bool parse(const std::string& text, std::uint64_t* bytes) const;
    bool hasMaximum() const { return maxSize_ != 0 && maxSize_ != UINT64_MAX; }

    QLocale locale_;
    KTNumberStyle style_;
    KTByteValue formatter_;
    std::uint64_t minSize_ = 0, maxSize_ = 0, UIMaxSize_ = 0, UIMinSize_ = 0;
    QPointer<QLineEdit> field_;
    std::weak_ptr<VLSizeEntryValidatorDelegate> delegate_;
};

// The number notation of a locale: its decimal mark and grouping separator.
KTNumberStyle VLNumberStyleForLocale(const QLocale& locale);
