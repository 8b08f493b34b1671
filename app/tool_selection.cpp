/*
 * Turns a tool and a resource into a selection dictionary, filters selections that come from
 * another process, and keeps one selection until the application can show it. The receiver does
 * not filter: a selection from another process has to pass VLCheckOutsideSelection before it is
 * handed to toolSelectionReceived. From there attempt acts on the held selection, puts itself off
 * through the after hook, or gives up. The receiver's state has no lock, so calls and timers
 * belong on one thread.
 */
#include "app/tool_selection.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "appframework/peer_policy.h"
#include "media/media.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"

namespace velmora {

namespace {


std::string oneLine(const ns::Value& value)
{
    std::string text = value.description();
    for (auto& c : text)
        if (c == '\n') c = ' ';
    return text;
}

} // namespace

std::optional<ns::Dict> VLToolSelectionWithID(const std::optional<std::string>& tool,
                                              const VLSelectionResource& resource, bool autoRun)
{
    if (!tool) return std::nullopt;
    ns::Dict selection{{kVLSelectionToolKey, *tool}, {kVLSelectionAutoRunKey, autoRun}};
    // A null medium matches none of the branches, so the selection then carries only the tool and
    // autoRun.
    if (const auto* media = std::get_if<std::shared_ptr<KTMedia>>(&resource); media && *media) {
        if (!(*media)->bsdName().empty()) selection.set(kVLSelectionDeviceKey, ns::Value((*media)->bsdName()));
        const std::string persistent = (*media)->persistentID();
        if (!persistent.empty()) selection.set(kVLSelectionDeviceIDKey, ns::Value(persistent));
    } else if (const auto* path = std::get_if<std::string>(&resource)) {
        selection.set(kVLSelectionPathKey, ns::Value(*path));
    } else if (const auto* url = std::get_if<VLFileURL>(&resource)) {
        if (auto path = KTPathFromFileURLString(url->url)) selection.set(kVLSelectionPathKey, ns::Value(*path));
    }
    return selection;
}

bool VLKernelKnowsDisk(const std::string& name)
{
    // The name becomes the last part of a path and must not lead elsewhere: ".." would find a
    // folder that exists, and "sda" followed by a NUL and more text would be looked up as plain
    // "sda".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.size() > 64)
        return false;
    struct stat st {};
    return ::lstat(("/sys/class/block/" + name).c_str(), &st) == 0;
}

std::optional<ns::Dict> VLCheckOutsideSelection(const ns::Dict& selection, std::string& why,
                                                const VLSelectionChecks& checks)
{
    const auto knownTool = checks.knownTool ? checks.knownTool : [](const std::string& tool) {
        return VLToolRegistry::allTools().count(tool) > 0;
    };
    const auto knownDevice = checks.knownDevice ? checks.knownDevice : VLKernelKnowsDisk;
    // Starts empty and takes over tested values, so unknown keys fall away. The first bad value
    // ends the check with why set; on success why is left as it was.
    ns::Dict believed;
    if (const ns::Value* tool = selection.find(kVLSelectionToolKey)) {
        if (!tool->isString() || !knownTool(tool->stringValue())) {
            why = "unknown tool " + oneLine(*tool);
            return std::nullopt;
        }
        believed.set(kVLSelectionToolKey, *tool);
    }
    if (const ns::Value* run = selection.find(kVLSelectionAutoRunKey)) {
        if (!run->isBoolean() && !run->isInteger()) {
            why = "autoRun is no boolean";
            return std::nullopt;
        }
        believed.set(kVLSelectionAutoRunKey, ns::Value(run->boolValue(false)));
    }
    // A device wins over a path: when both are present the path is neither tested nor copied. A
    // deviceID counts only beside a device, and only its type and length are tested.
    if (const ns::Value* device = selection.find(kVLSelectionDeviceKey)) {
        const std::string name = device->stringValue();
        if (!device->isString() ||
            (name != kVLMainPageMarker && name != kVLMonitorPageMarker && !knownDevice(name))) {
            why = "unknown device " + oneLine(*device);
            return std::nullopt;
        }
        believed.set(kVLSelectionDeviceKey, *device);
        if (const ns::Value* id = selection.find(kVLSelectionDeviceIDKey)) {
            if (!id->isString() || id->stringValue().size() > 256) {
                why = "deviceID is no identifier";
                return std::nullopt;
            }
            believed.set(kVLSelectionDeviceIDKey, *id);
        }
    } else if (const ns::Value* path = selection.find(kVLSelectionPathKey)) {
        struct stat st {};
        const std::string text = path->stringValue();
        if (!path->isString() || text.empty() || text[0] != '/' || text.find('\0') != std::string::npos ||
            ::lstat(text.c_str(), &st) != 0) {
            why = "no such item " + oneLine(*path);
            return std::nullopt;
        }
        believed.set(kVLSelectionPathKey, *path);
    }
    // Set last and without reading what the sender put under this key, so the mark cannot be
    // switched off from outside.
    believed.set(kVLSelectionFromOutsideKey, ns::Value(true));
    return believed;
}

// --- the receiver -------------------------------------------------------------

std::shared_ptr<VLToolSelectionReceiver> VLToolSelectionReceiver::create(Hooks hooks)
{
    std::shared_ptr<VLToolSelectionReceiver> receiver(new VLToolSelectionReceiver(std::move(hooks)));
    receiver->self_ = receiver;
    return receiver;
}

void VLToolSelectionReceiver::toolSelectionReceived(const ns::Dict& selection)
{
    if (held_) drop("a newer selection came");
    held_ = selection;
    // The new selection gets its own full wait, and the raised generation makes a pending timer of
    // the earlier one return at once in attempt, so two retry chains do not run side by side.
    waitingSince_.reset();
    attempt(++generation_);
}

void VLToolSelectionReceiver::schedule(std::chrono::milliseconds delay, std::uint64_t generation)
{
    std::weak_ptr<VLToolSelectionReceiver> weak = self_;
    hooks_.after(delay, [weak, generation] {
        if (auto self = weak.lock()) self->attempt(generation);
    });
}

void VLToolSelectionReceiver::drop(const char* why)
{
    VLLog(2, "Tool selection dropped (%s): %s", why, oneLine(ns::Value(*held_)).c_str());
    held_.reset();
    waitingSince_.reset();
}

void VLToolSelectionReceiver::attempt(std::uint64_t generation)
{
    if (generation != generation_ || !held_) return;
    if (!hooks_.launchComplete()) {
        schedule(kLaunchRetry, generation);
        return;
    }
    const ns::Dict selection = *held_;
    // The update check needs a completed launch but no visible window, so it is settled before the
    // window test.
    if (!selection.contains(kVLSelectionToolKey)) {
        held_.reset();
        if (hooks_.checkForUpdate) hooks_.checkForUpdate();
        VLLog(16, "Processed tool selection: %s", oneLine(ns::Value(selection)).c_str());
        return;
    }
    if (!hooks_.mainWindowVisible()) {
        const auto now = hooks_.now();
        // The wait starts at the first attempt after launch, so launch time does not count. With
        // retries 1 s apart, the attempt about 30 s later gives up.
        if (!waitingSince_) waitingSince_ = now;
        if (now - *waitingSince_ >= kWindowLimit) {
            drop("the main window did not show");
            return;
        }
        schedule(kWindowRetry, generation);
        return;
    }
    // Cleared before select runs: the hook may hand in a new selection, which clearing afterwards
    // would lose.
    held_.reset();
    waitingSince_.reset();
    if (hooks_.select) hooks_.select(selection);
    VLLog(16, "Processed tool selection: %s", oneLine(ns::Value(selection)).c_str());
}

} // namespace velmora
