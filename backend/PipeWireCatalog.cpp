/*
 * Turns PipeWire nodes and the desktop portal's screen into Device objects, and turns a device's
 * address back into the node it stands for. Listing and lookup share one address scheme:
 * PipeWireDevices writes a name or "#serial", with a suffix for sink monitors, and
 * ChoosePipeWireNode reads the same forms through Named. PipeWireDevice fetches a fresh node list,
 * lets ChoosePipeWireNode pick from it and builds the device. No state is kept between calls;
 * expected failures come back as a null or empty result with the reason in problem.
 */
#include "backend/PipeWireCatalog.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <glog/logging.h>

#include "platform/linux/pipewire/PipeWireContext.h"
#include "platform/linux/portal/ScreenCastPortal.h"

namespace Quolin::Backend::Catalog {

// External linkage comes from the extern declaration in the header; without it this const would be
// private to this file.
const std::string PORTAL_SCREEN_ID = "portal:screen";

namespace {

using Grabix::DeviceKind;
using Linux::PipeWireNode;

const std::string MONITOR_SUFFIX = ".monitor";
// A portal that D-Bus has to start first may take a moment to answer.
constexpr std::chrono::seconds PORTAL_PROBE_TIMEOUT(5);

bool HasClass(const PipeWireNode& node, const char* mediaClass)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "Video/Source/Virtual" counts as "Video/Source".
    return node.mediaClass.rfind(mediaClass, 0) == 0;
}

bool IsVideoSource(const PipeWireNode& node)
{
    return HasClass(node, "Video/Source");
}

bool IsAudioSource(const PipeWireNode& node)
{
    return HasClass(node, "Audio/Source");
}

bool IsSink(const PipeWireNode& node)
{
    return HasClass(node, "Audio/Sink");
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // Strictly longer, so the name left after cutting the suffix off is never empty: ".monitor"
    // alone does not match.
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string SerialAddress(const PipeWireNode& node)
{
    return "#" + std::to_string(node.serial);
}

boost::intrusive_ptr<Device> NodeDevice(const std::string& address, const PipeWireNode& node, bool sinkMonitor)
{
    const std::string& shown = node.description.empty() ? node.name : node.description;
    Device::Description description;
    // The address goes into the id as given, so cutting off the "pipewire:" part yields a key that
    // Named can look up again.
    description.id = ImplName::PIPEWIRE + ":" + address;
    description.name = sinkMonitor ? "Monitor of " + shown : shown;
    description.kind = IsVideoSource(node) ? DeviceKind::Video : DeviceKind::Audio;
    description.implName = ImplName::PIPEWIRE;
    return Device::Create(std::move(description));
}

// The node "#SERIAL" or "NAME" names; the first of several of one name.
const PipeWireNode* Named(const std::vector<PipeWireNode>& nodes, const std::string& key)
{
    if (key.size() > 1 && key[0] == '#') {
        // "#52.monitor" fails here on its letters, which lets ChoosePipeWireNode cut the suffix
        // and try "#52". The unsigned char matters because isdigit is undefined for negative
        // values.
        if (!std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) return nullptr;
        const std::string digits = key.substr(1);
        for (const PipeWireNode& node : nodes) {
            // Compared as text, so a long run of digits cannot overflow, and "#052" does not find
            // serial 52.
            if (std::to_string(node.serial) == digits) return &node;
        }
        return nullptr;
    }
    for (const PipeWireNode& node : nodes) {
        if (node.name == key) return &node;
    }
    return nullptr;
}

// "the PipeWire node 'testsink' is an Audio/Sink"
std::string NodeText(const PipeWireNode& node)
{
    std::string text = "the PipeWire node '" + node.name + "' is ";
    if (node.mediaClass.empty()) return text + "of no media class";
    const bool vowel = std::string("AEIOUaeiou").find(node.mediaClass[0]) != std::string::npos;
    return text + (vowel ? "an " : "a ") + node.mediaClass;
}

}  // namespace

std::vector<boost::intrusive_ptr<Device>> PipeWireDevices(const std::vector<PipeWireNode>& nodes, DeviceKind kind)
{
    std::vector<boost::intrusive_ptr<Device>> devices;
    std::set<std::string> named;
    for (const PipeWireNode& node : nodes) {
        const bool sinkMonitor = kind == DeviceKind::Audio && IsSink(node);
        const bool listed = kind == DeviceKind::Video ? IsVideoSource(node) : IsAudioSource(node) || sinkMonitor;
        if (!listed) continue;
        const std::string suffix = sinkMonitor ? MONITOR_SUFFIX : "";
        // A name finds the first node of that name: later ones go by their serial.
        std::string address = node.name + suffix;
        // Order matters: insert runs only for a usable name, and fails if an earlier listed node
        // took it. Two sources named "cam" with serials 40 and 52 become "cam" and "#52". A name
        // starting with '#' would be read back as a serial.
        if (node.name.empty() || node.name[0] == '#' || !named.insert(node.name).second) {
            address = SerialAddress(node) + suffix;
        }
        devices.push_back(NodeDevice(address, node, sinkMonitor));
    }
    return devices;
}

std::optional<PipeWireChoice> ChoosePipeWireNode(const std::vector<PipeWireNode>& nodes, const std::string& address,
                                                 std::string& problem)
{
    const std::string id = ImplName::PIPEWIRE + ":" + address;
    PipeWireChoice choice;
    const PipeWireNode* node = Named(nodes, address);
    // The whole address is tried first, so a node actually named "x.monitor" wins over the monitor
    // of a sink "x".
    if (!node && EndsWith(address, MONITOR_SUFFIX)) {
        node = Named(nodes, address.substr(0, address.size() - MONITOR_SUFFIX.size()));
        choice.sinkMonitor = node != nullptr;
        if (node && !IsSink(*node)) {
            problem = id + ": " + NodeText(*node) + ", which has no monitor";
            return std::nullopt;
        }
    }
    if (!node) {
        problem = id + ": no PipeWire node " +
                  (address[0] == '#' ? "with serial " + address.substr(1) : "'" + address + "'");
        return std::nullopt;
    }
    if (!choice.sinkMonitor && !IsVideoSource(*node) && !IsAudioSource(*node)) {
        problem = id + ": " + NodeText(*node) + ", not a source";
        if (IsSink(*node)) {
            const std::string key = node->name.empty() ? SerialAddress(*node) : address;
            problem += "; " + ImplName::PIPEWIRE + ":" + key + MONITOR_SUFFIX + " records what it plays";
        }
        return std::nullopt;
    }
    // Copied, because node points into the caller's list, which the choice may outlive.
    choice.node = *node;
    return choice;
}

boost::intrusive_ptr<Device> PipeWireDevice(const std::string& address, std::string& problem)
{
    // Stopped before the lookup, where an empty key would match a node without a name.
    if (address.empty()) {
        problem = ImplName::PIPEWIRE + ": no node named";
        return nullptr;
    }
    std::vector<PipeWireNode> nodes;
    try {
        // The registry is a temporary that lasts for this statement only; the list is a snapshot,
        // and a node in it may be gone by the time it is opened.
        nodes = Linux::PipeWireRegistry(nullptr).Nodes();
    } catch (const Linux::PipeWireError& error) {
        problem = ImplName::PIPEWIRE + ":" + address + ": no PipeWire daemon (" + error.what() + ")";
        return nullptr;
    }
    const std::optional<PipeWireChoice> choice = ChoosePipeWireNode(nodes, address, problem);
    return choice ? NodeDevice(address, choice->node, choice->sinkMonitor) : nullptr;
}

boost::intrusive_ptr<Device> PortalScreen(std::string& problem)
{
    uint32_t version = 0;
    VLOG(30) << PORTAL_SCREEN_ID << ": looking for the desktop portal";
    try {
        // Only a PortalError becomes a problem text; other exceptions pass to the caller. The
        // version is used for the display name alone, so the id stays the same whichever portal
        // answers.
        version = Linux::ScreenCastPortal::Probe("", PORTAL_PROBE_TIMEOUT);
    } catch (const Linux::PortalError& error) {
        problem = PORTAL_SCREEN_ID + ": " + error.what();
        return nullptr;
    }
    Device::Description description;
    description.id = PORTAL_SCREEN_ID;
    description.name = "Screen (desktop portal, ScreenCast version " + std::to_string(version) + ")";
    description.kind = DeviceKind::Video;
    description.implName = ImplName::PORTAL;
    return Device::Create(std::move(description));
}

}  // namespace Quolin::Backend::Catalog
