// The stream splitter and the simple splitter, with real capture streams.
#include "CaptureUtil/StreamSplitter/StreamSplitter.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureUtil/StreamSplitter/StreamSplitterSimple.h"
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

// Fixture for both stream kinds: one splitter and one time shift per test, so nothing carries
// over. Streams made through MakeStream share a time line whose origin is 1000, which is why the
// tests push times above 1000 and expect the difference back.
template <class T>
class StreamSplitterTest : public ::testing::Test {
protected:
    using D = typename T::DataType;

    // Gives each stream the fixture's time shift before any frame is pushed to it. CreateStream
    // returns null once the splitter has been stopped, so the result is checked before use and the
    // null is passed on to the test.
    boost::intrusive_ptr<ICaptureStream<T>> MakeStream(const std::string& name, ICaptureStreamObserver<D>* observer = nullptr)
    {
        auto stream = splitter->CreateStream(name, observer);
        if (stream) stream->SetTimeShift(timeShift);
        return stream;
    }

    // Takes the time before shifting: Push(1200) is read from a stream as 200. Each call makes a
    // new frame, so a test that compares frame pointers has to push its own.
    void Push(long long time) { splitter->PushFrame(Media<T>::Frame(time)); }

    // The initializers of the members declared below run before this body, so timeShift already
    // exists here.
    StreamSplitterTest() { (*timeShift)(1000, "origin"); }

    boost::intrusive_ptr<IStreamProviderSplitter<T>> splitter = StreamSplitter<T>::Create();
    boost::intrusive_ptr<TimeShift> timeShift = TimeShift::Create();
};

using StreamKinds = ::testing::Types<IStreamAudio, IStreamVideo>;
// Each TYPED_TEST below runs twice, once with audio and once with video streams.
TYPED_TEST_SUITE(StreamSplitterTest, StreamKinds);

TYPED_TEST(StreamSplitterTest, AStreamSeesOnlyFramesPushedAfterItWasMade)
{
    this->Push(1100);  // nobody to take it; the splitter keeps nothing
    auto stream = this->MakeStream("late");
    this->Push(1200);
    // One, not two: the frame at 1100 was pushed before the stream existed and is not caught up
    // on.
    EXPECT_EQ(QueueCountsOf(stream).accepted, 1);
    EXPECT_EQ(stream->GetData()->GetTime(), 200);
}

TYPED_TEST(StreamSplitterTest, EveryStreamTakesItsOwnCopyAndOutlivesTheOthers)
{
    RecordingObserver<typename TestFixture::D> observer;
    auto a = this->MakeStream("a", &observer);
    auto b = this->MakeStream("b");
    // Held by the test so that its address can be compared with what the streams hand out.
    boost::intrusive_ptr<const typename TestFixture::D> frame = Media<TypeParam>::Frame(1300);
    this->splitter->PushFrame(frame);
    auto fromA = a->GetData();
    ASSERT_TRUE(fromA);
    // Dropped between the two pushes, so that the second one shows delivery to b going on without
    // a.
    a.reset();
    this->Push(1300 + Media<TypeParam>::LENGTH);
    auto fromB = b->GetData();
    ASSERT_TRUE(fromB);
    EXPECT_NE(fromA.get(), fromB.get());
    EXPECT_NE(fromB.get(), frame.get());
    EXPECT_EQ(fromA->GetAVFrame(), fromB->GetAVFrame()) << "one payload, shared";
    EXPECT_EQ(b->GetData()->GetTime(), 300 + Media<TypeParam>::LENGTH);
    EXPECT_EQ(observer.First().size(), 1u) << "a's observer, subscribed by CreateStream";
}

TYPED_TEST(StreamSplitterTest, AStreamCarriesTheFormatSetBeforeItWasMade)
{
    auto before = this->MakeStream("before");
    auto format = Media<TypeParam>::Format();
    this->splitter->SetFormatCodec(format);
    auto after = this->MakeStream("after");
    EXPECT_FALSE(before->GetFormatCodec());
    EXPECT_EQ(after->GetFormatCodec(), format);
    // Clearing the splitter's format does not reach back into streams already made, just as
    // setting it did not give one to "before".
    this->splitter->SetFormatCodec(nullptr);
    EXPECT_EQ(after->GetFormatCodec(), format);
}

TYPED_TEST(StreamSplitterTest, StopTerminatesEveryStreamEachTimeAndEndsCreation)
{
    LogCapture log(30);
    auto a = this->MakeStream("a");
    auto b = this->MakeStream("b");
    this->Push(1500);
    this->splitter->Stop();
    EXPECT_TRUE(a->IsTerminated());
    EXPECT_TRUE(b->IsTerminated());
    // The frame pushed at 1500 was never read, yet a terminated stream returns null instead of
    // handing it out.
    EXPECT_FALSE(a->GetData());
    EXPECT_FALSE(this->splitter->CreateStream("c", nullptr));
    this->splitter->Stop();
    // The second Stop reaches the streams again, so each logs its termination twice, once per
    // call.
    EXPECT_EQ(log.Count("a: Terminated"), 2);
    EXPECT_EQ(log.Count("b: Terminated"), 2);
    this->Push(1600);  // still delivered, and dropped by the terminated streams
    // The one accepted frame is that of 1500; the push at 1600 leaves the count as it was.
    EXPECT_EQ(QueueCountsOf(a).accepted, 1);
}

TYPED_TEST(StreamSplitterTest, ReportsDecodingErrorsToEveryStream)
{
    LogCapture log(10);
    auto a = this->MakeStream("a");
    auto b = this->MakeStream("b");
    this->splitter->ReportDecodingError();
    EXPECT_EQ(log.Count("a: Decoding error"), 1);
    EXPECT_EQ(log.Count("b: Decoding error"), 1);
}

TYPED_TEST(StreamSplitterTest, LivesAsLongAsAStreamMadeFromIt)
{
    LogCapture log(30);
    EXPECT_FALSE(this->splitter->IsSynthetic());
    auto stream = this->MakeStream("s");
    // A plain pointer adds no reference, so the count read through it is the stream's alone. It is
    // valid only until the stream is reset below.
    const Core::IRefCountable* splitter = this->splitter.get();
    this->splitter.reset();
    EXPECT_EQ(splitter->GetRefCount(), 1) << "held by the stream alone";
    EXPECT_FALSE(stream->IsTerminated());
    stream.reset();  // the splitter goes with it; the sanitizers would see a leak otherwise
    EXPECT_EQ(log.Count("s: Terminated"), 0) << "the stream had left before the splitter stopped";
}

// The splitter holds its format; that reference shows when the splitter itself goes.
TYPED_TEST(StreamSplitterTest, GoesWithItsLastReference)
{
    auto format = Media<TypeParam>::Format();
    {
        auto alone = StreamSplitter<TypeParam>::Create();
        alone->SetFormatCodec(format);
        // One reference is the test's, the other the splitter's. The count falling back to 1 is
        // how the test sees that the splitter has been destroyed.
        EXPECT_EQ(format->GetRefCount(), 2);
        alone.reset();
        EXPECT_EQ(format->GetRefCount(), 1) << "released by its creator, with no stream";
    }
    auto stream = this->MakeStream("s");  // made before the format, so it holds none itself
    this->splitter->SetFormatCodec(format);
    this->splitter.reset();
    EXPECT_EQ(format->GetRefCount(), 2) << "kept by the stream";
    stream.reset();
    EXPECT_EQ(format->GetRefCount(), 1) << "gone with the last stream";
}

// Makes a stream of its splitter from inside each notification, as a host may when the
// first frame arrives.
template <class T>
class StreamMakingObserver : public ICaptureStreamObserver<typename T::DataType> {
public:
    using D = typename T::DataType;
    explicit StreamMakingObserver(IStreamProvider<T>* provider) : provider(provider) {}
    void OnFrameSkipped(const boost::intrusive_ptr<const D>&) override { Make(); }
    void OnFirstFrame(const boost::intrusive_ptr<const D>&) override { Make(); }

    // Not counted as a reference, so whoever makes the observer must keep the provider alive while
    // notifications can come.
    IStreamProvider<T>* const provider;
    // Has no lock: the test reads it only after joining the producer thread, or after
    // notifications raised on its own thread.
    std::vector<boost::intrusive_ptr<ICaptureStream<T>>> made;  // producer's thread, then the test's

private:
    // The name uses the size before the push, giving made0, then made1. A null from a stopped
    // splitter is stored too, so the size counts notifications, not streams.
    void Make() { made.push_back(provider->CreateStream("made" + std::to_string(made.size()), nullptr)); }
};

// Under TSan this also shows that the lock order holds: a delivery's locks come before the
// splitter's creation lock, in CreateStream as in Stop.
TYPED_TEST(StreamSplitterTest, AnObserverMayMakeStreamsFromInsideItsNotifications)
{
    StreamMakingObserver<TypeParam> maker(this->splitter.get());
    auto stream = this->MakeStream("a", &maker);
    std::thread producer([this] {
        this->Push(1100);  // OnFirstFrame
        this->splitter->SkipFrame(Media<TypeParam>::Frame(1150));  // OnFrameSkipped
    });
    // The join must come before maker.made is read, since the producer thread fills it.
    producer.join();
    ASSERT_EQ(maker.made.size(), 2u);
    for (const auto& made : maker.made) {
        ASSERT_TRUE(made);
        EXPECT_EQ(QueueCountsOf(made).accepted, 0) << "not reached by the delivery it was made in";
        // Make leaves its streams without a time shift; they get it here, before the push at 1200
        // that is to be read as 200.
        made->SetTimeShift(this->timeShift);
    }
    this->Push(1200);
    for (const auto& made : maker.made) EXPECT_EQ(made->GetData()->GetTime(), 200);

    this->splitter->Stop();
    for (const auto& made : maker.made) EXPECT_TRUE(made->IsTerminated());
    // A skip is still notified after Stop, so the observer asks for a third stream and stores the
    // null it gets.
    this->splitter->SkipFrame(Media<TypeParam>::Frame(1300));
    ASSERT_EQ(maker.made.size(), 3u);
    EXPECT_FALSE(maker.made[2]) << "stopped";
}

// Fixture for a simple splitter placed over one existing stream. Frames come in through source,
// the real splitter that made that stream; simple only hands the stream out and stops it.
template <class T>
class StreamSplitterSimpleTest : public ::testing::Test {
protected:
    using D = typename T::DataType;

    StreamSplitterSimpleTest()
    {
        auto timeShift = TimeShift::Create();
        (*timeShift)(1, "origin");
        wrapped->SetTimeShift(timeShift);
    }

    // The order of these three members matters: wrapped is made from source and simple from
    // wrapped, and members are initialized as declared.
    boost::intrusive_ptr<IStreamProviderSplitter<T>> source = StreamSplitter<T>::Create();
    boost::intrusive_ptr<ICaptureStream<T>> wrapped = source->CreateStream("w", nullptr);
    boost::intrusive_ptr<IStreamProviderSplitter<T>> simple = StreamSplitterSimple<T>::Create(wrapped);
};

TYPED_TEST_SUITE(StreamSplitterSimpleTest, StreamKinds);

TYPED_TEST(StreamSplitterSimpleTest, GivesEveryConsumerTheWrappedStreamWithoutItsObserver)
{
    RecordingObserver<typename TestFixture::D> observer;
    auto first = this->simple->CreateStream("one", &observer);
    auto second = this->simple->CreateStream("two", nullptr);
    EXPECT_EQ(first, this->wrapped);
    EXPECT_EQ(second, this->wrapped);
    EXPECT_FALSE(this->simple->IsSynthetic());
    // Goes in through source, because simple would drop it. The frame does reach the wrapped
    // stream, so a silent observer means it was never subscribed.
    this->source->PushFrame(Media<TypeParam>::Frame(10));
    EXPECT_TRUE(observer.First().empty());
}

TYPED_TEST(StreamSplitterSimpleTest, LosesWhatIsPushedIntoIt)
{
    auto frame = Media<TypeParam>::Frame(10);
    this->simple->PushFrame(frame);
    this->simple->SkipFrame(frame);
    this->simple->ReportDecodingError();
    this->simple->SetFormatCodec(Media<TypeParam>::Format());
    EXPECT_EQ(QueueCountsOf(this->wrapped).accepted, 0);
    EXPECT_FALSE(this->wrapped->GetFormatCodec());
    // Back to the test's own reference: neither the push nor the skip kept the frame.
    EXPECT_EQ(frame->GetRefCount(), 1);
}

TYPED_TEST(StreamSplitterSimpleTest, StopTerminatesTheWrappedStreamEachTime)
{
    LogCapture log(30);
    this->simple->Stop();
    this->simple->Stop();
    EXPECT_TRUE(this->wrapped->IsTerminated());
    EXPECT_EQ(log.Count("w: Terminated"), 2);
}

TYPED_TEST(StreamSplitterSimpleTest, ReleasingItLeavesTheStreamRunning)
{
    this->simple.reset();
    // Only the fixture's reference is left: simple has given up its own, and source holds none
    // that counts.
    EXPECT_EQ(this->wrapped->GetRefCount(), 1);
    EXPECT_FALSE(this->wrapped->IsTerminated());
    this->source->PushFrame(Media<TypeParam>::Frame(10));
    EXPECT_TRUE(this->wrapped->GetData());
}

// With null in place of a stream each call must cope with having nothing to act on. Stop and
// PushFrame have no result to check; the test passes if they return.
TYPED_TEST(StreamSplitterSimpleTest, OverNoStreamGivesNoStreamAndStopDoesNothing)
{
    auto empty = StreamSplitterSimple<TypeParam>::Create(nullptr);
    EXPECT_FALSE(empty->CreateStream("x", nullptr));
    empty->Stop();
    empty->PushFrame(Media<TypeParam>::Frame(10));
}

}  // namespace
}  // namespace Quolin::Grabix
