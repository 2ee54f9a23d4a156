/*
 * Turns a name for a default sound device into the device it stands for at the moment of the call.
 * SoundDefault checks the id, splits off a server prefix if there is one, and hands the rest to
 * PulseDefault or PipeWireDefault. Both answer null and a one-line problem on failure;
 * PulseDefault also reports whether a server answered, which decides if a bare name goes on to
 * PipeWire.
 */
#include "backend/SoundDefaults.h"

#include "backend/DeviceCatalog.h"
#include "backend/PipeWireCatalog.h"
#include "backend/PulseSources.h"
#include "platform/linux/pipewire/PipeWireContext.h"
#include "platform/linux/pipewire/PipeWireDefaults.h"

namespace Quolin::Backend::Catalog {

const std::string DEFAULT_SOUND = "default";
const std::string DESKTOP_SOUND = "desktop";

namespace {

// What the server names for which (DEFAULT_SOUND or DESKTOP_SOUND), in a problem's words.
std::string Missing(const std::string& which)
{
    return which == DEFAULT_SOUND ? "names no default source" : "names no default sink whose sound to record";
}

// served: a PulseAudio server answered.
boost::intrusive_ptr<Device> PulseDefault(const std::string& id, const std::string& which, std::string& problem,
                                          bool& served)
{
    const PulseServer server = AskPulseServer();
    // Set before either failure return, so that the caller can tell a missing server from one that
    // names no default.
    served = server.answered;
    if (!served) {
        problem = id + ": no PulseAudio server answers";
        return nullptr;
    }
    const PulseSource* source = which == DEFAULT_SOUND ? server.DefaultSource() : server.DesktopSource();
    if (!source) {
        problem = id + ": the PulseAudio server " + Missing(which);
        return nullptr;
    }
    return PulseDevice(source->name, source->description);
}

boost::intrusive_ptr<Device> PipeWireDefault(const std::string& id, const std::string& which, std::string& problem)
{
    Linux::PipeWireDefaultNodes named;
    try {
        named = Linux::AskPipeWireDefaults();
    } catch (const Linux::PipeWireError& error) {
        problem = id + ": no PipeWire daemon (" + error.what() + ")";
        return nullptr;
    }
    const std::string& node = which == DEFAULT_SOUND ? named.audioSource : named.audioSink;
    // Without this check an unnamed sink would be looked up as ".monitor".
    if (node.empty()) {
        problem = id + ": the PipeWire daemon " + Missing(which) + " (its session manager, such as WirePlumber, names them)";
        return nullptr;
    }
    std::string found;
    // The daemon names the sink itself, so its monitor is asked for by suffix: "speakers" becomes
    // "speakers.monitor".
    auto device = PipeWireDevice(which == DEFAULT_SOUND ? node : node + ".monitor", found);
    if (!device) problem = id + ": " + found;
    return device;
}

}  // namespace

bool IsSoundDefault(const std::string& id)
{
    for (const std::string& prefix : {std::string(), ImplName::PULSE + ":", ImplName::PIPEWIRE + ":"}) {
        if (id == prefix + DEFAULT_SOUND || id == prefix + DESKTOP_SOUND) return true;
    }
    return false;
}

boost::intrusive_ptr<Device> SoundDefault(const std::string& id, std::string& problem)
{
    // problem stays untouched here.
    if (!IsSoundDefault(id)) return nullptr;
    const std::string::size_type colon = id.find(':');
    // "pulse:desktop" has its colon at 5, which leaves "desktop".
    const std::string which = colon == std::string::npos ? id : id.substr(colon + 1);
    bool served = false;
    if (colon == std::string::npos) {
        if (auto device = PulseDefault(id, which, problem, served)) return device;
        // A server that answered settles it: its problem stands and PipeWire is not asked.
        if (served) return nullptr;
        std::string pipeWireProblem;
        // On success problem still holds the PulseAudio text, so only the returned pointer tells
        // the outcome.
        if (auto device = PipeWireDefault(id, which, pipeWireProblem)) return device;
        // Matches the wording PipeWireDefault uses when the daemon is missing; the two must change
        // together.
        problem = pipeWireProblem.find("no PipeWire daemon") != std::string::npos
                      ? id + ": no sound server answers (neither PulseAudio nor PipeWire)"
                      : pipeWireProblem;
        return nullptr;
    }
    // IsSoundDefault let only two prefixes through, so what is not PULSE here is PIPEWIRE.
    if (id.compare(0, colon, ImplName::PULSE) == 0) return PulseDefault(id, which, problem, served);
    return PipeWireDefault(id, which, problem);
}

}  // namespace Quolin::Backend::Catalog
