/*
 * Keeps a list of a PipeWire daemon's nodes up to date and tells an observer about changes. The
 * constructor attaches a listener and waits for the daemon's answer, while Global fills the list
 * in silence; only then is ready set and reporting begins. Callbacks and queries work on the same
 * list under the loop lock, and the queries return copies, so nothing refers to the list once the
 * lock is released.
 */
#include "platform/linux/pipewire/PipeWireRegistry.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <pipewire/pipewire.h>

#include "platform/linux/pipewire/PipeWireContext.h"

namespace Quolin::Linux {

namespace {

constexpr std::chrono::seconds answerTimeout(5);

// A null dictionary and an absent key both give "", so callers need no check of their own.
std::string Lookup(const spa_dict* props, const char* key)
{
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

}  // namespace

struct PipeWireRegistry::Watch {
    pw_registry* registry = nullptr;
    spa_hook hook{};
    Observer* observer = nullptr;
    // guarded by the loop lock, as is ready
    std::vector<PipeWireNode> nodes;
    bool ready = false;  // the nodes present at construction are in

    static void Global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        // The registry announces objects of other kinds too, such as clients, ports and links;
        // only nodes are kept.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        auto* watch = static_cast<Watch*>(data);
        PipeWireNode node;
        node.id = id;
        node.serial = std::strtoull(Lookup(props, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
        node.name = Lookup(props, PW_KEY_NODE_NAME);
        node.description = Lookup(props, PW_KEY_NODE_DESCRIPTION);
        node.mediaClass = Lookup(props, PW_KEY_MEDIA_CLASS);
        // Stored before the observer is told, so a query from OnNodeAdded finds the node.
        watch->nodes.push_back(node);
        if (watch->ready && watch->observer) watch->observer->OnNodeAdded(node);
    }

    // Removals come by id alone and for objects of other kinds too; an id that is not in the list
    // is passed over without a report.
    static void GlobalRemove(void* data, uint32_t id)
    {
        auto* watch = static_cast<Watch*>(data);
        for (auto it = watch->nodes.begin(); it != watch->nodes.end(); ++it) {
            if (it->id != id) continue;
            // Copied because erase destroys the element, and erased first so that a query from
            // OnNodeRemoved no longer finds the node.
            const PipeWireNode node = *it;
            watch->nodes.erase(it);
            if (watch->ready && watch->observer) watch->observer->OnNodeRemoved(node);
            return;
        }
    }

    static const pw_registry_events events;
};

const pw_registry_events PipeWireRegistry::Watch::events = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = Global;
    events.global_remove = GlobalRemove;
    return events;
}();

PipeWireRegistry::PipeWireRegistry(Observer* observer) : PipeWireRegistry(PipeWireCore::Default(), observer) {}

PipeWireRegistry::PipeWireRegistry(std::shared_ptr<PipeWireCore> connection, Observer* observer)
    : core(std::move(connection)), watch(std::make_unique<Watch>())
{
    watch->observer = observer;
    // It waits for the daemon's answer, which only that thread could dispatch.
    if (core->Context().InLoopThread()) throw std::logic_error("A PipeWire registry cannot be made on the PipeWire thread");
    PipeWireContext::Lock lock(core->Context());
    watch->registry = pw_core_get_registry(core->Get(), PW_VERSION_REGISTRY, 0);
    if (!watch->registry) throw PipeWireError(std::string("Cannot watch PipeWire's objects: ") + std::strerror(errno));
    pw_registry_add_listener(watch->registry, &watch->hook, &Watch::events, watch.get());
    if (!core->Sync(answerTimeout)) {
        const std::string problem = core->Broken() ? core->Problem() : "no answer";
        // The destructor does not run when the constructor throws, so the listener and the proxy
        // are released here, the listener first as it is there.
        spa_hook_remove(&watch->hook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(watch->registry));
        throw PipeWireError("The PipeWire daemon did not list its objects: " + problem);
    }
    watch->ready = true;
}

PipeWireRegistry::~PipeWireRegistry()
{
    PipeWireContext::Lock lock(core->Context());
    spa_hook_remove(&watch->hook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(watch->registry));
}

std::vector<PipeWireNode> PipeWireRegistry::Nodes() const
{
    PipeWireContext::Lock lock(core->Context());
    return watch->nodes;
}

// match runs with the loop lock held, and the first node in order of arrival wins. That matters
// for names, which two nodes may share.
std::optional<PipeWireNode> PipeWireRegistry::FindIf(const std::function<bool(const PipeWireNode&)>& match) const
{
    PipeWireContext::Lock lock(core->Context());
    for (const PipeWireNode& node : watch->nodes) {
        if (match(node)) return node;
    }
    return std::nullopt;
}

std::optional<PipeWireNode> PipeWireRegistry::FindBySerial(uint64_t serial) const
{
    return FindIf([serial](const PipeWireNode& node) { return node.serial == serial; });
}

std::optional<PipeWireNode> PipeWireRegistry::FindByName(const std::string& name) const
{
    return FindIf([&name](const PipeWireNode& node) { return node.name == name; });
}

std::optional<PipeWireNode> PipeWireRegistry::FindById(uint32_t id) const
{
    return FindIf([id](const PipeWireNode& node) { return node.id == id; });
}

}  // namespace Quolin::Linux
