/*
 * Holds one connection to the default daemon and a registry on it, whose node callbacks are passed
 * on as a bare onChange. Connect builds the pair and swaps it in under the mutex, Nodes reads
 * through it, and Recheck replaces it once it is broken or missing.
 */
#include "backend/PipeWireNodeWatch.h"

#include <glog/logging.h>

#include "platform/linux/pipewire/PipeWireContext.h"

namespace Quolin::Backend {

PipeWireNodeWatch::PipeWireNodeWatch(std::function<void()> onChange) : onChange(std::move(onChange))
{
    Connect();
}

PipeWireNodeWatch::~PipeWireNodeWatch()
{
    std::lock_guard<std::mutex> lock(mutex);
    registry.reset();
    core.reset();
}

void PipeWireNodeWatch::Connect()
{
    std::shared_ptr<Linux::PipeWireCore> connected;
    std::unique_ptr<Linux::PipeWireRegistry> watching;
    try {
        connected = Linux::PipeWireCore::Default();
        watching = std::make_unique<Linux::PipeWireRegistry>(connected, static_cast<Observer*>(this));
    } catch (const Linux::PipeWireError& error) {
        VLOG(30) << "Device monitor: no PipeWire nodes: " << error.what();
    }
    // Connecting is over by now, so Nodes never waits on it for the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    registry = std::move(watching);
    // Both pointers are set or both are null: Connected tests only registry before it uses core.
    core = registry ? std::move(connected) : nullptr;
    listed = registry != nullptr;
}

// The caller holds mutex, which keeps core alive while its loop is locked.
bool PipeWireNodeWatch::Connected() const
{
    if (!registry) return false;
    Linux::PipeWireContext::Lock lock(core->Context());
    return !core->Broken();
}

std::vector<Linux::PipeWireNode> PipeWireNodeWatch::Nodes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return Connected() ? registry->Nodes() : std::vector<Linux::PipeWireNode>();
}

bool PipeWireNodeWatch::Recheck()
{
    const bool before = listed;
    bool connected;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = Connected();
    }
    if (!connected) {
        {
            // The broken connection goes before a new one is made.
            std::lock_guard<std::mutex> lock(mutex);
            registry.reset();
            core.reset();
            listed = false;
        }
        Connect();
    }
    // A daemon that restarted between two calls gives true before and after, hence false here.
    return listed != before;
}

void PipeWireNodeWatch::OnNodeAdded(const Linux::PipeWireNode&)
{
    onChange();
}

void PipeWireNodeWatch::OnNodeRemoved(const Linux::PipeWireNode&)
{
    onChange();
}

}  // namespace Quolin::Backend
