// Test support: a size entry validator's delegate that keeps every refusal.
#pragma once

#include <vector>

#include "app/tools/repartition/size_entry_validator.h"

namespace velmora_test {

class SizeEntryRecorder : public VLSizeEntryValidatorDelegate {
public:
    void sizeEntryValidator(VLSizeEntryValidator&, const ns::Error& error) override { errors.push_back(error); }
    std::vector<ns::Error> errors;
};

} // namespace velmora_test
