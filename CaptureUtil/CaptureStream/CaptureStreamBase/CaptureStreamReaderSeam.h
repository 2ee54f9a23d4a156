#pragma once
// A test seam in CaptureStreamBase::GetData, for tests only.
//
// A reader waiting for a frame also wakes every 100 ms on its own to look at the termination
// flag, which would hide a frame or a Terminate that fails to wake it. With the seam a test
// lengthens that interval and learns when a reader is about to wait, so that it can push or
// terminate once the reader is really waiting.
//
//   const auto previous = Testing::SetReaderSeam({std::chrono::hours(1), &OnReaderWaits});
//   ...                                  // readers, frames, Terminate
//   Testing::SetReaderSeam(previous);
//
// Threads: set it only while no stream is being read.

#include <chrono>

namespace Quolin::Grabix::Testing {

struct ReaderSeam {
    // How long a waiting reader sleeps at most before it looks at the termination flag again.
    std::chrono::milliseconds terminationRecheck{100};
    // Called on the reader's thread, with the stream's queue lock held, each time GetData is
    // about to wait for a frame; null: nothing is called.
    void (*aboutToWait)() = nullptr;
};

// Installs seam and returns the one it replaces.
ReaderSeam SetReaderSeam(const ReaderSeam& seam);

}  // namespace Quolin::Grabix::Testing
