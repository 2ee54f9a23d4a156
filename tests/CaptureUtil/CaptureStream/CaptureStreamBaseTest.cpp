// The queued capture stream, driven through a real splitter: what it accepts, its bound,
// what it reports, termination and leaving.
#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamBase.h"
#include "CaptureUtil/CaptureStream/CaptureStreamBase/CaptureStreamReaderSeam.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "platform/capture/Constant.h"
#include "tests/CaptureUtil/CaptureStream/StreamTestSupport.h"
#include "tests/support/LogCapture.h"

namespace Quolin::Grabix {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::LogCapture;
using Quolin::Test::Media;
using Quolin::Test::QueueCountsOf;
using Quolin::Test::RecordingObserver;

template <class T>
class CaptureStreamTest : public ::testing::Test {
protected:
    using D = typename T::DataType;
    using Stream = CaptureStreamBase<T>;

    CaptureStreamTest() { splitter->SetFormatCodec(Media<T>::Format()); }

    // A stream with the recording observer and a time line whose origin is ORIGIN.
    boost::intrusive_ptr<ICaptureStream<T>> MakeStream(const std::string& name = "s")
    {
        auto stream = splitter->CreateStream(name, &observer);
        (*timeShift)(ORIGIN, "test");
        stream->SetTimeShift(timeShift);
        return stream;
    }

    boost::intrusive_ptr<const D> Push(long long time)
    {
        boost::intrusive_ptr<const D> frame = Media<T>::Frame(time);
        splitter->PushFrame(frame);
        return frame;
    }

    static constexpr long long ORIGIN = 1000;

    boost::intrusive_ptr<IStreamProviderSplitter<T>> splitter = StreamSplitter<T>::Create();
    boost::intrusive_ptr<TimeShift> timeShift = TimeShift::Create();
    RecordingObserver<D> observer;
};

using StreamKinds = ::testing::Types<IStreamAudio, IStreamVideo>;
TYPED_TEST_SUITE(CaptureStreamTest, StreamKinds);

TYPED_TEST(CaptureStreamTest, AFullQueueEvictsItsOldestFrameAsSkippedWithTheShiftedTime)
{
    constexpr long long MAX = static_cast<long long>(TestFixture::Stream::MAX_QUEUED_FRAMES);
    auto stream = this->MakeStream();
    std::vector<boost::intrusive_ptr<const typename TestFixture::D>> pushed;
    constexpr long long LENGTH = Media<TypeParam>::LENGTH;
    for (long long i = 0; i < MAX; ++i) pushed.push_back(this->Push(this->ORIGIN + LENGTH * i));
    EXPECT_TRUE(this->observer.Skipped().empty());
    EXPECT_EQ(QueueCountsOf(stream).queued, static_cast<size_t>(MAX));

    pushed.push_back(this->Push(this->ORIGIN + LENGTH * MAX));
    const auto skipped = this->observer.Skipped();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].time, 0) << "the stream's own copy, on its own time line";
    EXPECT_NE(skipped[0].frame, pushed[0].get());
    EXPECT_EQ(QueueCountsOf(stream).queued, static_cast<size_t>(MAX));
    EXPECT_EQ(QueueCountsOf(stream).accepted, MAX + 1);

    for (long long i = 1; i <= MAX; ++i) {
        auto frame = stream->GetData();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetTime(), LENGTH * i);
        EXPECT_NE(frame.get(), pushed[i].get()) << "a copy per stream";
        EXPECT_EQ(frame->GetAVFrame(), pushed[i]->GetAVFrame()) << "sharing the producer's payload";
        EXPECT_EQ(stream->GetPosition(), frame->GetTime() + frame->GetDuration());
    }
    for (long long i = 0; i <= MAX; ++i) EXPECT_EQ(pushed[i]->GetTime(), this->ORIGIN + LENGTH * i) << "left unchanged";
}

// A full queue makes its next copy from the one it evicts, unless an observer kept that one:
// kept frames stay as they were reported, and the frames queued are right either way.
TYPED_TEST(CaptureStreamTest, AnEvictedCopyIsReusedOnlyWhenNobodyKeptIt)
{
    using D = typename TestFixture::D;
    constexpr long long MAX = static_cast<long long>(TestFixture::Stream::MAX_QUEUED_FRAMES);
    constexpr long long LENGTH = Media<TypeParam>::LENGTH;
    struct Keeper : ICaptureStreamObserver<D> {
        void OnFrameSkipped(const boost::intrusive_ptr<const D>& frame) override
        {
            if (reports++ % every == 0) kept.emplace_back(reports - 1, frame);
        }
        void OnFirstFrame(const boost::intrusive_ptr<const D>&) override {}
        long long every = 1;
        long long reports = 0;
        std::vector<std::pair<long long, boost::intrusive_ptr<const D>>> kept;  // with their sequence numbers
    };
    for (const long long every : {1LL, 2LL, 1'000'000LL}) {
        SCOPED_TRACE("keeping every " + std::to_string(every) + ". frame");
        auto splitter = StreamSplitter<TypeParam>::Create();
        Keeper keeper;
        keeper.every = every;
        auto stream = splitter->CreateStream("s", &keeper);
        stream->SetTimeShift(this->timeShift);
        (*this->timeShift)(this->ORIGIN, "test");
        std::vector<boost::intrusive_ptr<const D>> pushed;
        for (long long i = 0; i < 3 * MAX; ++i) {
            auto frame = Media<TypeParam>::Frame(this->ORIGIN + LENGTH * i);
            frame->SetFiller(i % 3 == 1);  // a copy made from an evicted one takes its frame's mark
            pushed.push_back(frame);
            splitter->PushFrame(pushed.back());
        }
        ASSERT_EQ(keeper.reports, 2 * MAX);
        for (const auto& [sequence, frame] : keeper.kept) {
            EXPECT_EQ(frame->GetTime(), LENGTH * sequence);
            EXPECT_EQ(frame->GetAVFrame(), pushed[sequence]->GetAVFrame());
        }
        for (long long i = 2 * MAX; i < 3 * MAX; ++i) {
            auto frame = stream->GetData();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->GetTime(), LENGTH * i);
            EXPECT_EQ(frame->GetAVFrame(), pushed[i]->GetAVFrame());
            EXPECT_EQ(frame->IsFiller(), pushed[i]->IsFiller()) << "frame " << i;
        }
    }
}

// A copy keeps its own times: the producer may set new ones on its frame once the push returns.
TYPED_TEST(CaptureStreamTest, TheProducerMayReuseItsFrameOnceThePushReturns)
{
    constexpr long long LENGTH = Media<TypeParam>::LENGTH;
    auto stream = this->MakeStream();
    auto frame = Media<TypeParam>::Frame(this->ORIGIN + 10);
    this->splitter->PushFrame(frame);
    frame->SetTime(this->ORIGIN + 10 + LENGTH);
    this->splitter->PushFrame(frame);
    frame->SetTime(this->ORIGIN + 5000);
    frame->SetDuration(30);
    auto first = stream->GetData();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTime(), 10);
    EXPECT_EQ(first->GetDuration(), LENGTH);
    auto second = stream->GetData();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetTime(), 10 + LENGTH);
    EXPECT_EQ(second->GetDuration(), LENGTH);
}

TYPED_TEST(CaptureStreamTest, TheFirstQueuedFrameIsReportedOnceAsTheShiftedCopy)
{
    auto stream = this->MakeStream();
    this->Push(0);                // dropped: before every time line
    this->Push(this->ORIGIN - Media<TypeParam>::LENGTH - 100);  // dropped: over before the time line begins
    EXPECT_TRUE(this->observer.First().empty());

    auto first = this->Push(this->ORIGIN + 5);
    this->Push(this->ORIGIN + 10);
    const auto reports = this->observer.First();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].time, 5);
    EXPECT_NE(reports[0].frame, first.get());
    EXPECT_EQ(stream->GetData()->GetTime(), 5);
}

// Which frames a stream accepts: a time below 1, no time shift, or no place on the time line
// drop the frame without a trace.
TYPED_TEST(CaptureStreamTest, AcceptsOnlyFramesItCanPlaceOnItsTimeLine)
{
    struct Case {
        const char* name;
        bool withTimeShift;
        bool paused;
        long long time;
        bool accepted;
    };
    const Case cases[] = {
        {"time 0", true, false, 0, false},
        {"time 1", true, false, 1, true},
        {"negative time", true, false, -5, false},
        {"no time shift", false, false, 5000, false},
        {"inside a pause", true, true, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto splitter = StreamSplitter<TypeParam>::Create();
        RecordingObserver<typename TestFixture::D> observer;
        auto stream = splitter->CreateStream("s", &observer);
        if (c.withTimeShift) {
            auto timeShift = TimeShift::Create();
            (*timeShift)(1, "origin");
            if (c.paused) timeShift->PauseAt(2);
            stream->SetTimeShift(timeShift);
        }
        splitter->PushFrame(Media<TypeParam>::Frame(c.time));
        EXPECT_EQ(QueueCountsOf(stream).accepted, c.accepted ? 1 : 0);
        EXPECT_EQ(observer.First().size(), c.accepted ? 1u : 0u);
        EXPECT_TRUE(observer.Skipped().empty());
    }
}

TYPED_TEST(CaptureStreamTest, ClearingTheTimeShiftDropsLaterFrames)
{
    auto stream = this->MakeStream();
    this->Push(this->ORIGIN + 1);
    stream->SetTimeShift(nullptr);
    this->Push(this->ORIGIN + 2);
    EXPECT_EQ(QueueCountsOf(stream).accepted, 1);
}

TYPED_TEST(CaptureStreamTest, ASkipReportOfTheProducerReachesTheObserversAsItCame)
{
    auto stream = this->MakeStream();
    boost::intrusive_ptr<const typename TestFixture::D> frame = Media<TypeParam>::Frame(this->ORIGIN + 777);
    this->splitter->SkipFrame(frame);
    const auto skipped = this->observer.Skipped();
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].frame, frame.get());
    EXPECT_EQ(skipped[0].time, this->ORIGIN + 777);
    EXPECT_EQ(QueueCountsOf(stream).accepted, 0);
}

TYPED_TEST(CaptureStreamTest, AnswersItsFixedSlots)
{
    auto stream = this->MakeStream();
    EXPECT_EQ(stream->GetDuration(), 2'592'000'000'000LL);
    EXPECT_EQ(stream->GetPosition(), 0);
    EXPECT_FALSE(stream->StreamOp7());
    EXPECT_EQ(stream->StreamOp1(), Core::Property());
    EXPECT_EQ(stream->StreamOp9(), Core::Property());
    EXPECT_FALSE(stream->IsTerminated());
    EXPECT_TRUE(stream->GetFormatCodec());
    EXPECT_EQ(stream->GetFormatCodecBase(), stream->GetFormatCodec());
    boost::intrusive_ptr<Core::IRefCountable> object(Media<TypeParam>::Format());
    stream->StreamOp5(1, object);
    EXPECT_EQ(object->GetRefCount(), 1) << "the argument's reference is not kept";

    this->Push(this->ORIGIN + 40);
    boost::intrusive_ptr<Proc::IData> base = stream->GetDataBase();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->GetTime(), 40);
}

TYPED_TEST(CaptureStreamTest, AfterTerminateNothingIsReadOrAccepted)
{
    LogCapture log(30);
    auto stream = this->MakeStream("cam");
    this->Push(this->ORIGIN + 1);
    this->Push(this->ORIGIN + 2);
    stream->Terminate();
    EXPECT_TRUE(stream->IsTerminated());
    EXPECT_FALSE(stream->GetData()) << "also with frames still queued";
    this->Push(this->ORIGIN + 3);
    EXPECT_EQ(QueueCountsOf(stream).accepted, 2);
    EXPECT_EQ(QueueCountsOf(stream).queued, 2u);
    EXPECT_EQ(log.Count("cam: Terminated"), 1);
}

// While it lives, a waiting reader does not look at the termination flag on its own before its
// READ_TIMEOUT is over, so only a wake-up ends its wait early; and the test learns when
// readers are about to wait.
class ReaderWaits {
public:
    ReaderWaits() : previous(Testing::SetReaderSeam({std::chrono::hours(1), &ReaderWaits::AboutToWait}))
    {
        std::lock_guard<std::mutex> lock(mutex);
        waits = 0;
    }
    ~ReaderWaits() { Testing::SetReaderSeam(previous); }

    // Until count waits have begun. A reader holds its queue lock from the call to its wait,
    // so whatever takes that lock afterwards finds it waiting.
    void WaitForWaits(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [count] { return waits >= count; });
    }

private:
    static void AboutToWait()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++waits;
        changed.notify_all();
    }

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int waits = 0;  // guarded by mutex
    const Testing::ReaderSeam previous;
};

template <class T>
std::future<boost::intrusive_ptr<typename T::DataType>> StartReader(const boost::intrusive_ptr<ICaptureStream<T>>& stream)
{
    return std::async(std::launch::async, [stream] { return stream->GetData(); });
}

// Half the time a reader that nobody wakes would sleep: it returns well before that, or not at all.
template <class T>
constexpr std::chrono::microseconds WELL_BEFORE_THE_TIME_OUT{CaptureStreamBase<T>::READ_TIMEOUT / 2};

TYPED_TEST(CaptureStreamTest, AFrameWakesAReaderWaitingForIt)
{
    ReaderWaits waits;
    auto stream = this->MakeStream();
    auto reader = StartReader(stream);
    waits.WaitForWaits(1);
    this->Push(this->ORIGIN + 250);  // queued once the reader waits: the push takes its lock
    ASSERT_EQ(reader.wait_for(WELL_BEFORE_THE_TIME_OUT<TypeParam>), std::future_status::ready) << "not woken";
    auto frame = reader.get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTime(), 250);
}

// Each consumer reads a stream of its own: a second reader while the first waits would take
// some of its frames. It is refused at once and the first waits on undisturbed; readers
// that take turns on threads of their own are no second reader, and Terminate wakes one.
TYPED_TEST(CaptureStreamTest, ASecondReaderAtOnceIsRefusedAndTheFirstWaitsOn)
{
    ReaderWaits waits;
    auto stream = this->MakeStream("mic");
    auto first = StartReader(stream);
    waits.WaitForWaits(1);
    auto second = StartReader(stream);
    ASSERT_EQ(second.wait_for(WELL_BEFORE_THE_TIME_OUT<TypeParam>), std::future_status::ready) << "the second waits";
    try {
        second.get();
        ADD_FAILURE() << "a second reader was let in";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("mic: GetData on two threads at once"), std::string::npos) << error.what();
    }
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the first was woken";
    this->Push(this->ORIGIN + 250);
    ASSERT_EQ(first.wait_for(WELL_BEFORE_THE_TIME_OUT<TypeParam>), std::future_status::ready) << "not woken";
    auto frame = first.get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTime(), 250);

    auto next = StartReader(stream);
    waits.WaitForWaits(2);
    QueueCountsOf(stream);  // takes the queue lock: the reader is inside its wait
    stream->Terminate();
    ASSERT_EQ(next.wait_for(WELL_BEFORE_THE_TIME_OUT<TypeParam>), std::future_status::ready) << "not woken";
    EXPECT_FALSE(next.get());
}

TYPED_TEST(CaptureStreamTest, LogsItsLinesWithItsName)
{
    LogCapture log(4000);
    auto stream = this->MakeStream("mic");
    auto frame = Media<TypeParam>::Frame(this->ORIGIN + 1500);
    const long long duration = frame->GetDuration();
    this->splitter->PushFrame(frame);
    this->splitter->ReportDecodingError();
    ASSERT_TRUE(stream->GetData());
    constexpr long long MAX = static_cast<long long>(TestFixture::Stream::MAX_QUEUED_FRAMES);
    for (long long i = 0; i <= MAX; ++i) this->Push(this->ORIGIN + 2000 + i);

    const std::string d = std::to_string(duration);
    EXPECT_EQ(log.Count("mic: Set frame #1 1.5 " + d), 1);
    EXPECT_EQ(log.Count("mic: Decoding error"), 1);
    EXPECT_EQ(log.Count("mic: Read frame"), 1);
    EXPECT_EQ(log.Count("mic: Read frame done 1.5 " + d), 1);
    EXPECT_EQ(log.Count("mic: Frame skipped 2000"), 1) << "the evicted copy's time, in microseconds";
    stream.reset();
    EXPECT_EQ(log.Count("mic: Dead"), 1);
}

TYPED_TEST(CaptureStreamTest, LogsNothingPerFrameBelowTheTraceLevel)
{
    LogCapture log(3999);
    auto stream = this->MakeStream("mic");
    for (long long i = 0; i <= static_cast<long long>(TestFixture::Stream::MAX_QUEUED_FRAMES); ++i) {
        this->Push(this->ORIGIN + i);
    }
    ASSERT_TRUE(stream->GetData());
    EXPECT_TRUE(log.Lines().empty());
}

TYPED_TEST(CaptureStreamTest, DestroyingAStreamPausesThenReleasesItsSplitter)
{
    auto stream = this->MakeStream();
    const Core::IRefCountable* splitter = this->splitter.get();
    EXPECT_EQ(splitter->GetRefCount(), 2);
    const auto start = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(splitter->GetRefCount(), 1);
}

// Blocks in OnFirstFrame, inside a delivery of the splitter, until released.
template <class D>
class BlockingObserver : public ICaptureStreamObserver<D> {
public:
    void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override {}
    void OnFirstFrame(const boost::intrusive_ptr<const D>&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void WaitUntilBlocked()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return blocked; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;   // guarded by mutex
    bool released = false;  // guarded by mutex
};

TYPED_TEST(CaptureStreamTest, AStreamLeavingDuringADeliveryWaitsUntilTheDeliveryIsOver)
{
    BlockingObserver<typename TestFixture::D> blocking;
    auto first = this->splitter->CreateStream("first", &blocking);
    first->SetTimeShift(this->timeShift);
    auto second = this->MakeStream("second");  // after first in the delivery's copy of the list

    auto producer = std::async(std::launch::async, [this] { this->Push(this->ORIGIN + 1); });
    blocking.WaitUntilBlocked();  // the delivery holds its copy of the list, second included
    std::atomic<bool> gone{false};
    auto consumer = std::async(std::launch::async, [&] {
        second.reset();
        gone = true;
    });
    // Leaving takes 200 ms in any case; waiting longer shows that it also waits for the
    // delivery, which reaches second only once the observer is released.
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    EXPECT_FALSE(gone);
    blocking.Release();
    producer.get();
    consumer.get();
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace Quolin::Grabix
