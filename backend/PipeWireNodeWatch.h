#pragma once
// PipeWireNodeWatch: the nodes of the default PipeWire daemon, for a device monitor, which lists
// its devices afresh when told that they changed.
//
//   PipeWireNodeWatch watch([&] { wake(); });   // connects, if a daemon answers
//   for (const Linux::PipeWireNode& node : watch.Nodes()) ...
//   if (watch.Recheck()) rescan();               // every second or so: a daemon gone or come back
//
// A daemon that is not there, or goes away, has no nodes; Recheck connects again, and the nodes
// it then finds count as new.
//
// Threads: Nodes and Recheck from any thread but PipeWire's, one Recheck at a time. onChange
// runs on PipeWire's thread with its loop locked: it must return quickly and call nothing of
// PipeWire's (a wake-up of another thread is what it is for). Once the destructor has returned,
// onChange is not called and no call to it is under way.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/pipewire/PipeWireRegistry.h"

namespace Quolin::Linux {
class PipeWireContext;
class PipeWireCore;
}

namespace Quolin::Backend {

class PipeWireNodeWatch final : private Linux::PipeWireRegistry::Observer {
public:
    explicit PipeWireNodeWatch(std::function<void()> onChange);
    ~PipeWireNodeWatch();
    PipeWireNodeWatch(const PipeWireNodeWatch&) = delete;
    PipeWireNodeWatch& operator=(const PipeWireNodeWatch&) = delete;

    // The nodes present; none without a daemon.
    std::vector<Linux::PipeWireNode> Nodes() const;
    // Connects again when the daemon went away or was not there; true when that changed
    // whether there are nodes to list.
    bool Recheck();

private:
    void OnNodeAdded(const Linux::PipeWireNode& node) override;
    void OnNodeRemoved(const Linux::PipeWireNode& node) override;
    // Whether the daemon answers on the watch's connection.
    bool Connected() const;
    void Connect();

    const std::function<void()> onChange;

    // Changed only by the constructor, Recheck and the destructor; guarded by mutex for Nodes.
    mutable std::mutex mutex;
    std::shared_ptr<Linux::PipeWireCore> core;
    std::unique_ptr<Linux::PipeWireRegistry> registry;
    bool listed = false;  // what Recheck last found: whether nodes are listed
};

}  // namespace Quolin::Backend
