// Fuzz entry: a disk image (compact form, testing/fuzz/sparse_image.h)
// through vlprobe's recognisers, then the property list the disk model
// reads, which must read back as a dictionary.
//
// choice bit 1: a device of 4096-byte sectors instead of 512.
#include "drivetools/vlprobe/vlprobe_probe.h"
#include "platform/foundation/plist.h"
#include "testing/fuzz/fuzz_entry.h"
#include "testing/fuzz/sparse_image.h"

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    velmora_fuzz::sparse_image image(data, size);
    if (!image) return;
    vlprobe::device dev;
    dev.fd = image.fd();
    dev.size = image.size();
    dev.block_size = (image.choice() & 1) != 0 ? 4096 : 512;
    const std::string head = image.head(vlprobe::kProbeHeadSize);
    vlprobe::probe_result result;
    vlprobe::probe_device(dev, reinterpret_cast<const std::uint8_t*>(head.data()), &result);
    const std::string xml = vlprobe::result_plist(result);
    const ns::Value back = ns::propertyListFromData(xml);
    require(back.dict().has_value(), "the probe's property list does not read back as a dictionary");
}
