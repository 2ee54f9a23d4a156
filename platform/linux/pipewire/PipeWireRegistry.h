#pragma once
// PipeWireRegistry: the nodes of a PipeWire daemon, and each node that comes or goes.
//
// A back end lists capture devices from it (Video/Source, Audio/Source, Audio/Sink for a monitor)
// and a device monitor hears changes through its observer. A node is known by its object.serial:
// ids are reused at once, so an id names a node only while that node exists.
//
//   class Watch : public PipeWireRegistry::Observer { ... };
//   Watch watch;
//   PipeWireRegistry registry(&watch);             // throws PipeWireError: no daemon
//   for (const PipeWireNode& node : registry.Nodes()) ...
//
// THREADS
// Construct and destroy it on any thread but the PipeWire thread (so not in an observer); Nodes
// and the Find calls may come from any thread, observers included. The observer is called on the
// PipeWire thread with the loop locked (see PipeWireContext.h): one call at a time, in the
// daemon's order; it must not wait for a thread that is calling into PipeWire. The nodes present at construction are in Nodes() when
// the constructor returns and are not reported; the observer hears every change after that. Once
// the destructor has returned, the observer is not called and no call to it is under way.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quolin::Linux {

class PipeWireCore;

struct PipeWireNode {
    uint32_t id = 0;        // valid only while the node exists
    uint64_t serial = 0;    // object.serial: never reused by the daemon
    std::string name;       // node.name
    std::string description;  // node.description, or "" when the node has none
    std::string mediaClass;   // media.class: "Video/Source", "Audio/Source", "Audio/Sink", ...
};

class PipeWireRegistry {
public:
    class Observer {
    public:
        virtual void OnNodeAdded(const PipeWireNode& node) = 0;
        virtual void OnNodeRemoved(const PipeWireNode& node) = 0;

    protected:
        ~Observer() = default;
    };

    // Watches the default daemon (PipeWireCore::Default). observer may be null. Throws
    // PipeWireError when no daemon answers within a few seconds.
    explicit PipeWireRegistry(Observer* observer);
    // Watches the nodes that one connection may see (a portal's remote shows only its stream).
    PipeWireRegistry(std::shared_ptr<PipeWireCore> core, Observer* observer);
    ~PipeWireRegistry();
    PipeWireRegistry(const PipeWireRegistry&) = delete;
    PipeWireRegistry& operator=(const PipeWireRegistry&) = delete;

    // The nodes as they are now. Any thread; also from the observer.
    std::vector<PipeWireNode> Nodes() const;
    std::optional<PipeWireNode> FindBySerial(uint64_t serial) const;
    std::optional<PipeWireNode> FindByName(const std::string& name) const;
    std::optional<PipeWireNode> FindById(uint32_t id) const;

private:
    struct Watch;
    std::optional<PipeWireNode> FindIf(const std::function<bool(const PipeWireNode&)>& match) const;


    std::shared_ptr<PipeWireCore> core;
    std::unique_ptr<Watch> watch;
};

}  // namespace Quolin::Linux
