/*
 * Reads the default audio source and sink that a PipeWire daemon's "default" metadata names.
 * AskPipeWireDefaults registers a Query on its stack for the registry's events and waits for two
 * round trips; meanwhile the loop's thread calls Global, which binds the metadata, and Property,
 * which stores the names. Both threads share the Query under the loop lock, and its hooks must be
 * removed before the function returns.
 */
#include "platform/linux/pipewire/PipeWireDefaults.h"

#include <cerrno>
#include <cstring>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include "platform/linux/pipewire/PipeWireContext.h"

namespace Quolin::Linux {

namespace {

// The first round trip may take this long and the second as long again, so the two waits can hold
// the caller for up to ten seconds.
constexpr std::chrono::seconds ANSWER_TIMEOUT(5);
constexpr const char* DEFAULT_METADATA = "default";
constexpr const char* SOURCE_KEY = "default.audio.source";
constexpr const char* SINK_KEY = "default.audio.sink";

// The name in a value such as {"name":"alsa_input.usb-mic"}.
std::string NameIn(const char* value)
{
    if (!value) return "";
    spa_json outer, object;
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        char name[1024];
        if (std::strcmp(key, "name") == 0) return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        const char* skipped;
        // Steps over the value of a key other than "name", so that the next read lands on a key
        // again: in {"a":1,"name":"x"} it passes the 1.
        if (spa_json_next(&object, &skipped) <= 0) break;
    }
    return "";
}

// What the registry and the metadata tell, under the loop lock.
struct Query {
    pw_registry* registry = nullptr;
    spa_hook registryHook{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataHook{};
    PipeWireDefaultNodes named;

    static void Global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* query = static_cast<Query*>(data);
        // The first matching metadata is kept; a second bind would overwrite the pointer, and the
        // first proxy would not be destroyed.
        if (query->metadata || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return;
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (!name || std::strcmp(name, DEFAULT_METADATA) != 0) return;
        query->metadata =
            static_cast<pw_metadata*>(pw_registry_bind(query->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (query->metadata) pw_metadata_add_listener(query->metadata, &query->metadataHook, &metadataEvents, query);
    }

    static int Property(void* data, uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* query = static_cast<Query*>(data);
        if (subject != PW_ID_CORE || !key) return 0;
        if (std::strcmp(key, SOURCE_KEY) == 0) query->named.audioSource = NameIn(value);
        if (std::strcmp(key, SINK_KEY) == 0) query->named.audioSink = NameIn(value);
        return 0;
    }

    static const pw_registry_events registryEvents;
    static const pw_metadata_events metadataEvents;
};

const pw_registry_events Query::registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = Global;
    return events;
}();

const pw_metadata_events Query::metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = Property;
    return events;
}();

}  // namespace

PipeWireDefaultNodes AskPipeWireDefaults()
{
    // Taken before the lock, since Default must be called without it, and declared before it, so
    // that this reference is dropped after the lock is released.
    const std::shared_ptr<PipeWireCore> core = PipeWireCore::Default();
    Query query;
    PipeWireContext::Lock lock(core->Context());
    query.registry = pw_core_get_registry(core->Get(), PW_VERSION_REGISTRY, 0);
    if (!query.registry) throw PipeWireError(std::string("Cannot watch PipeWire's objects: ") + std::strerror(errno));
    pw_registry_add_listener(query.registry, &query.registryHook, &Query::registryEvents, &query);
    // The first answer brings the objects (the metadata is bound on the way), the second what
    // the metadata holds.
    const bool answered = core->Sync(ANSWER_TIMEOUT) && core->Sync(ANSWER_TIMEOUT);
    const std::string problem = core->Broken() ? core->Problem() : "no answer";
    // Hooks and proxies go before the throw below, so that a time-out leaves no listener pointing
    // at query.
    if (query.metadata) {
        spa_hook_remove(&query.metadataHook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(query.metadata));
    }
    spa_hook_remove(&query.registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(query.registry));
    if (!answered) throw PipeWireError("The PipeWire daemon did not say its defaults: " + problem);
    return query.named;
}

}  // namespace Quolin::Linux
