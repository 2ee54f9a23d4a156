#pragma once
// Core::CoInitializer keeps COM usable on the thread that constructs it, for as long as it
// lives. Initialisations nest: COM stays usable on a thread while at least one CoInitializer
// made there lives.
//
//   {
//       Core::CoInitializer com;
//       CoCreateInstance(...);   // succeeds only while com lives
//   }
//
// Threads: construct it on the thread that is to use COM. Its destructor may run on any thread;
// it ends the initialisation of the thread that constructed it.

#include <thread>

namespace Quolin::Core {

class CoInitializer {
public:
    CoInitializer();
    ~CoInitializer();
    CoInitializer(const CoInitializer&) = delete;
    CoInitializer& operator=(const CoInitializer&) = delete;

    // True while a CoInitializer made on the calling thread lives.
    static bool IsInitialized();

private:
    std::thread::id thread;
};

}  // namespace Quolin::Core
