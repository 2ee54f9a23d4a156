/*
 * Creates objects through one process-wide table that maps class identifiers to factories.
 * Creation copies the matching factory under the table's mutex and runs the copy after unlocking.
 * Registration edits the table under the same mutex, so a change affects later lookups, not a
 * creation already past its own.
 */
#include "platform/win/Com.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/CoInitializer.h"
#include "platform/win/MMDeviceApi.h"
#include "platform/win/MMDeviceEnumerator.h"

namespace {

struct ClassEntry {
    CLSID clsid;
    Quolin::Win::ClassFactory factory;
};

struct ClassTable {
    std::mutex mutex;
    std::vector<ClassEntry> entries;  // guarded by mutex
};

ClassTable& Table()
{
    // Built on first use, which C++ makes thread-safe, so even static initialisers can register
    // classes.
    static ClassTable table{{}, {{CLSID_MMDeviceEnumerator, &Quolin::Win::CreateMMDeviceEnumerator}}};
    return table;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!Quolin::Core::CoInitializer::IsInitialized()) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Extra context bits are tolerated: 0x5 passes, 0x4 alone fails.
    if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;

    Quolin::Win::ClassFactory factory;
    {
        ClassTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (const ClassEntry& entry : table.entries) {
            // A copy, because the entry may be replaced or erased once the lock is released.
            if (entry.clsid == rclsid) factory = entry.factory;
        }
    }
    // Called outside the table's lock: creating an object may take a while (the audio
    // enumerator waits for its server) and must not hold up other creations.
    if (!factory) return REGDB_E_CLASSNOTREG;
    const HRESULT hr = factory(riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

namespace Quolin::Win {

ClassFactory RegisterClass(REFCLSID rclsid, ClassFactory factory)
{
    ClassTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto entry = table.entries.begin(); entry != table.entries.end(); ++entry) {
        if (entry->clsid != rclsid) continue;
        ClassFactory previous = std::move(entry->factory);
        if (factory) {
            entry->factory = std::move(factory);
        } else {
            // Invalidates entry, so the loop must not advance afterwards; the return below leaves
            // it.
            table.entries.erase(entry);
        }
        return previous;
    }
    // Reached only when no entry matched, which keeps identifiers unique.
    if (factory) table.entries.push_back(ClassEntry{rclsid, std::move(factory)});
    return ClassFactory();
}

}  // namespace Quolin::Win
