// The information report of one media (a whole disk, a partition, a volume,
// or a volume group shown as one media): a column of "Label: value" lines,
// each label in bold, that the drive information page shows and whose plain
// text the support-information collection appends.
//
//   VLStyledText report = VLMediaInformationReport(media, KTMediaController::mediaController());
//   log << report.text;                       // "Name: Data\nFormatted As: ext4\n..."
//   for (auto [at, length] : report.bold) ... // the label ranges
//
// The report only reads the media. The S.M.A.R.T. line is the controller's
// status of the media's disk; without a controller it is the status the
// disk stored at its last reading.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class KTMedia;
class KTAPFSVolumeGroup;
class KTMediaController;

// Text with bold ranges and one foreground colour over its whole length.
struct VLStyledText {
    struct Range {
        std::size_t location = 0;  // in bytes of text
        std::size_t length = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::string text;
    std::vector<Range> bold;
    // The colour role of the whole text: the system's standard text colour.
    std::string foregroundColor;
};

inline constexpr char VLStandardTextColor[] = "textColor";

VLStyledText VLMediaInformationReport(const std::shared_ptr<KTMedia>& media,
                                      const std::shared_ptr<KTMediaController>& smart = nullptr);
VLStyledText VLMediaInformationReport(const std::shared_ptr<KTAPFSVolumeGroup>& group,
                                      const std::shared_ptr<KTMediaController>& smart = nullptr);
