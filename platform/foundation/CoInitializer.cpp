#include "platform/foundation/CoInitializer.h"

#include <map>
#include <mutex>

namespace Quolin::Core {
namespace {

// Counts per thread, in one table rather than thread-local storage, so that a CoInitializer
// destroyed on another thread still ends its own thread's initialisation.
struct Initialisations {
    std::mutex mutex;
    std::map<std::thread::id, int> counts;  // guarded by mutex; no zero entries
};

Initialisations& Table()
{
    static Initialisations table;
    return table;
}

}  // namespace

CoInitializer::CoInitializer() : thread(std::this_thread::get_id())
{
    Initialisations& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    ++table.counts[thread];
}

CoInitializer::~CoInitializer()
{
    Initialisations& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.counts.find(thread);
    if (found != table.counts.end() && --found->second == 0) table.counts.erase(found);
}

bool CoInitializer::IsInitialized()
{
    Initialisations& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.counts.count(std::this_thread::get_id()) != 0;
}

}  // namespace Quolin::Core
