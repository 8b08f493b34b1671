/*
 * Divides the work by file system. The ext types are measured here in bytes; other types go to
 * VLInitializeVolumeTask's validator, whose answer is returned as it stands, except that exFAT
 * gets its own length limit on top. A length refusal made here suggests the longest start of the
 * name that splits no character.
 */
#include "app/tools/repartition/volume_name_rules.h"

#include <QByteArray>
#include <QString>

#include "media/fs_types.h"
#include "tasks/task_text.h"

namespace {

constexpr int kExFATLabelUnits = 11;
constexpr int kExtLabelBytes = 16;

// The first units of text, never splitting a surrogate pair.
std::string prefixUnits(const QString& text, int units)
{
    if (units > 0 && units < text.size() && text.at(units - 1).isHighSurrogate()) --units;
    return text.left(units).toStdString();
}

// The longest run of whole characters of text within bytes bytes.
std::string prefixBytes(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes) return text;
    // When the first byte left out is a continuation byte (10xxxxxx), the cut lies inside a
    // character and moves back to its lead byte.
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool isExt(int fsType)
{
    return fsType == kKTMediaFSTypeExt2 || fsType == kKTMediaFSTypeExt3 || fsType == kKTMediaFSTypeExt4;
}

} // namespace

std::optional<VLVolumeNameRefusal> VLRepartValidateVolumeName(const std::string& name, int fsType)
{
    if (isExt(fsType)) {
        if (name.size() > kExtLabelBytes)
            return VLVolumeNameRefusal{63, VLLocalized("The name is too long. The limit is 16 bytes."),
                                       prefixBytes(name, kExtLabelBytes)};
        return std::nullopt;
    }
    auto refusal = VLInitializeVolumeTask::validateProposedVolumeName(name, fsType);
    // A refusal with another code, such as 22, goes out unchanged; a 63 is replaced when the name
    // exceeds 11 units.
    if (fsType == kKTMediaFSTypeExFAT && (!refusal || refusal->code == 63)) {
        const QString text = QString::fromStdString(name);
        if (text.size() > kExFATLabelUnits)
            return VLVolumeNameRefusal{63, VLLocalized("The name is too long. The limit is 11 characters."),
                                       prefixUnits(text, kExFATLabelUnits)};
    }
    return refusal;
}
