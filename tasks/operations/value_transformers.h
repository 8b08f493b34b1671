// Value transformers for the user-interface bindings of the applications,
// found by name:
//
//   auto csv = VLValueTransformer::valueTransformerForName("VLArrayToCSV");
//   csv->transformedValue(ns::Array{"a", "b"});         // "a,b"
//   csv->reverseTransformedValue(ns::Value("a,b"));     // ["a", "b"]
//
// "VLDateToString" (a value's description; null stays null),
// "VLArrayToCSV" (elements joined with ","; back: split at every ",") and
// "VLValueIsNotEmpty" (1 or 0 by a container's count or a text's length;
// false for anything else) are registered before the first lookup.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"

class VLValueTransformer {
public:
    virtual ~VLValueTransformer() = default;
    virtual ns::Value transformedValue(const ns::Value& value) const = 0;
    virtual bool allowsReverseTransformation() const { return false; }
    // Null unless the transformer allows it.
    virtual ns::Value reverseTransformedValue(const ns::Value&) const { return {}; }

    // The registry, shared by the process; null for an unknown name.
    static void setValueTransformer(std::shared_ptr<VLValueTransformer> transformer, const std::string& name);
    static std::shared_ptr<VLValueTransformer> valueTransformerForName(const std::string& name);
};

class VLDateToString : public VLValueTransformer {
public:
    ns::Value transformedValue(const ns::Value& value) const override;
};

class VLArrayToCSV : public VLValueTransformer {
public:
    ns::Value transformedValue(const ns::Value& value) const override;
    bool allowsReverseTransformation() const override { return true; }
    ns::Value reverseTransformedValue(const ns::Value& value) const override;
};

class VLValueIsNotEmpty : public VLValueTransformer {
public:
    ns::Value transformedValue(const ns::Value& value) const override;
};
