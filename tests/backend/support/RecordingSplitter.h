#pragma once
// A splitter that keeps what a producer gives it, for tests of producers: every pushed and
// every skipped frame, in order, with the up-time at which it came.
//
//   auto splitter = RecordingSplitter<IStreamVideo>::Create();
//   std::thread reader([&] { deviceReader.Run(nullptr, splitter.get()); });
//   splitter->WaitForPushed(10);
//
//   auto recorded = Record<IStreamVideo>(deviceReader, 10);   // the same, stopped after 10

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "backend/DeviceReader.h"
#include "interfaces/IStreamProvider.h"
#include "platform/foundation/UpTime.h"

namespace Quolin::Test {

template <class T>
class RecordingSplitter final : public virtual Grabix::IStreamSplitter<T> {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    struct Entry {
        boost::intrusive_ptr<const D> frame;
        long long arrival;  // up-time at which the producer handed the frame over
        bool skipped;
    };

    static boost::intrusive_ptr<RecordingSplitter> Create() { return new RecordingSplitter(); }

    // Runs on the producer's thread inside PushFrame, after the frame is recorded.
    void OnPush(std::function<void(size_t pushedSoFar)> callback) { onPush = std::move(callback); }

    void PushFrame(const boost::intrusive_ptr<const D>& frame) override { Record(frame, false); }
    void SkipFrame(const boost::intrusive_ptr<const D>& frame) override { Record(frame, true); }
    void ReportDecodingError() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++decodingErrors;
    }
    void SetFormatCodec(const boost::intrusive_ptr<F>&) override {}
    void Stop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stops;
    }

    bool WaitForPushed(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, timeout, [&] { return pushed >= count; });
    }
    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    std::vector<Entry> Pushed() const
    {
        std::vector<Entry> result;
        for (const Entry& entry : Entries()) {
            if (!entry.skipped) result.push_back(entry);
        }
        return result;
    }

private:
    RecordingSplitter() = default;
    ~RecordingSplitter() override = default;

    void Record(const boost::intrusive_ptr<const D>& frame, bool skipped)
    {
        size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(Entry{frame, Core::GetUpTime(), skipped});
            if (!skipped) ++pushed;
            count = pushed;
        }
        grown.notify_all();
        if (!skipped && onPush) onPush(count);
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    std::function<void(size_t)> onPush;  // set before the producer starts
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::vector<Entry> entries;  // guarded by mutex
    size_t pushed = 0;           // guarded by mutex
    int decodingErrors = 0;      // guarded by mutex
    int stops = 0;               // guarded by mutex
};

// Runs reader (opened) on a thread until count frames have been pushed, then stops it.
template <class T>
boost::intrusive_ptr<RecordingSplitter<T>> Record(Backend::DeviceReader& reader, size_t count,
                                                  std::function<void(size_t)> onPush = nullptr)
{
    auto splitter = RecordingSplitter<T>::Create();
    if (onPush) splitter->OnPush(std::move(onPush));
    std::thread thread([&] {
        if constexpr (std::is_same_v<T, Proc::IStreamVideo>) {
            reader.Run(nullptr, splitter.get());
        } else {
            reader.Run(splitter.get(), nullptr);
        }
    });
    EXPECT_TRUE(splitter->WaitForPushed(count));
    reader.RequestStop();
    thread.join();
    return splitter;
}

}  // namespace Quolin::Test
