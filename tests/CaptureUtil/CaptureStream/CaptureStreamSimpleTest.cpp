// The simple capture stream: everything passed to the wrapped stream, nothing of its own.
#include "CaptureUtil/CaptureStream/CaptureStreamSimple.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureUtil/StreamSplitter/StreamSplitter.h"
#include "tests/CaptureUtil/CaptureStream/StreamTestSupport.h"

namespace Quolin::Grabix {
namespace {

using Proc::IStreamAudio;
using Proc::IStreamVideo;
using Quolin::Test::Media;
using Quolin::Test::RecordingObserver;

// A framework stream that answers distinct values and notes every call with its argument.
template <class T>
class FakeStream : public virtual T {
public:
    using D = typename T::DataType;
    using F = typename T::FormatType;

    // The fake hands out its own public members here, so a test can compare pointers and see that
    // the wrapper returned the same object and not a copy.
    boost::intrusive_ptr<D> GetData() override { return Note("GetData", data); }
    boost::intrusive_ptr<F> GetFormatCodec() override { return Note("GetFormatCodec", format); }
    void StreamOp0(long long value) override { Note("StreamOp0 " + std::to_string(value), 0); }
    Core::Property StreamOp1() override { return Note("StreamOp1", Core::Property("one")); }
    long long GetDuration() override { return Note("GetDuration", 11LL); }
    long long GetPosition() override { return Note("GetPosition", 22LL); }
    boost::intrusive_ptr<Proc::IData> GetDataBase() override { return Note("GetDataBase", boost::intrusive_ptr<Proc::IData>(data)); }
    // The reference count is read while the argument is alive and goes into the recorded text as
    // the second number. The object is dereferenced without a check, so a call that ends in this
    // fake needs a non-null one.
    void StreamOp5(long long value, boost::intrusive_ptr<Core::IRefCountable> object) override
    {
        Note("StreamOp5 " + std::to_string(value) + " " + std::to_string(object->GetRefCount()), 0);
    }
    void StreamOp6() override { Note("StreamOp6", 0); }
    bool StreamOp7() override { return Note("StreamOp7", true); }
    Core::Property StreamOp9() override { return Note("StreamOp9", Core::Property("nine")); }
    void Terminate() override { Note("Terminate", 0); }
    bool IsTerminated() override { return Note("IsTerminated", true); }
    void StreamOp12() override { Note("StreamOp12", 0); }
    void StreamOp13(long long value) override { Note("StreamOp13 " + std::to_string(value), 0); }

    boost::intrusive_ptr<D> data = Media<T>::Frame(5);
    boost::intrusive_ptr<F> format = Media<T>::Format();
    std::vector<std::string> calls;

private:
    // Appends the text of the call and then gives back its second argument, so an override records
    // and answers in one expression. The void overrides pass 0 and drop what comes back.
    template <class Result>
    Result Note(const std::string& call, Result result)
    {
        calls.push_back(call);
        return result;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

template <class T>
class CaptureStreamSimpleTest : public ::testing::Test {};

using StreamKinds = ::testing::Types<IStreamAudio, IStreamVideo>;
// Every typed test below runs twice, with TypeParam as the audio and then the video stream
// interface.
TYPED_TEST_SUITE(CaptureStreamSimpleTest, StreamKinds);

// The fake's log is the proof of forwarding: a call that the wrapper swallowed, repeated,
// reordered or sent with another argument would make it differ from the expected list.
TYPED_TEST(CaptureStreamSimpleTest, PassesEveryOperationToTheWrappedStreamUnchanged)
{
    boost::intrusive_ptr<FakeStream<TypeParam>> fake(new FakeStream<TypeParam>);
    auto simple = CaptureStreamSimple<TypeParam>::Create(fake);
    // A format serves as a handy reference-counted object. This pointer is its sole holder, so the
    // count starts at 1, and in the entry "StreamOp5 3 3" the first 3 is the value passed and the
    // second is the count seen inside the call.
    boost::intrusive_ptr<Core::IRefCountable> object(Media<TypeParam>::Format());

    EXPECT_EQ(simple->GetData(), fake->data);
    EXPECT_EQ(simple->GetFormatCodec(), fake->format);
    // The base-typed getter is answered through the wrapped stream's GetFormatCodec, which is why
    // that name stands twice in a row in the expected list.
    EXPECT_EQ(simple->GetFormatCodecBase(), fake->format);
    simple->StreamOp0(7);
    EXPECT_EQ(simple->StreamOp1(), Core::Property("one"));
    EXPECT_EQ(simple->GetDuration(), 11);
    EXPECT_EQ(simple->GetPosition(), 22);
    EXPECT_EQ(simple->GetDataBase(), fake->data);
    simple->StreamOp5(3, object);
    simple->StreamOp6();
    EXPECT_TRUE(simple->StreamOp7());
    EXPECT_EQ(simple->StreamOp9(), Core::Property("nine"));
    simple->Terminate();
    EXPECT_TRUE(simple->IsTerminated());
    simple->StreamOp12();
    simple->StreamOp13(-4);
    // Setting a time shift leaves no entry: the expected list ends with StreamOp13.
    simple->SetTimeShift(TimeShift::Create());

    // StreamOp5's object arrives with a further reference for the call: ours, the wrapper's
    // copy and the by-value argument.
    const std::vector<std::string> expected = {
        "GetData",     "GetFormatCodec", "GetFormatCodec", "StreamOp0 7", "StreamOp1", "GetDuration",
        "GetPosition", "GetDataBase",    "StreamOp5 3 3",  "StreamOp6",   "StreamOp7", "StreamOp9",
        "Terminate",   "IsTerminated",   "StreamOp12",     "StreamOp13 -4"};
    EXPECT_EQ(fake->calls, expected);
    // The count is back to 1, so neither the wrapper nor the fake kept the object after the call.
    EXPECT_EQ(object->GetRefCount(), 1);
}

// Both streams get a time shift, with origins 100 and 0, and the observer subscribes to the
// wrapper alone. What comes out must carry the times of the queued stream, and the observer must
// stay silent.
TYPED_TEST(CaptureStreamSimpleTest, OverAQueuedStreamAddsNoTimeLineAndNoReports)
{
    auto splitter = StreamSplitter<TypeParam>::Create();
    auto queued = splitter->CreateStream("q", nullptr);
    auto timeShift = TimeShift::Create();
    (*timeShift)(100, "origin");
    queued->SetTimeShift(timeShift);
    auto simple = CaptureStreamSimple<TypeParam>::Create(queued);
    RecordingObserver<typename TypeParam::DataType> observer;
    simple->Subscribe(&observer);
    auto other = TimeShift::Create();
    (*other)(0, "origin");
    simple->SetTimeShift(other);

    constexpr long long MAX = static_cast<long long>(CaptureStreamBase<TypeParam>::MAX_QUEUED_FRAMES);
    // The loop includes MAX, so it pushes MAX + 1 frames with times from 100 to 100 + MAX. The
    // frame at 100 is evicted, the oldest one left is at 101, and the queued stream's origin of
    // 100 turns that into the 1 expected below.
    for (long long i = 0; i <= MAX; ++i) splitter->PushFrame(Media<TypeParam>::Frame(100 + i));  // one evicted
    EXPECT_EQ(simple->GetData()->GetTime(), 1) << "the queued stream's time line";
    EXPECT_EQ(simple->GetPosition(), queued->GetPosition());
    EXPECT_EQ(simple->GetDuration(), queued->GetDuration());
    // By now the queued stream has dropped a frame and handed out its first one, yet neither event
    // is reported through the wrapper.
    EXPECT_TRUE(observer.Skipped().empty());
    EXPECT_TRUE(observer.First().empty());

    simple->Terminate();
    EXPECT_TRUE(queued->IsTerminated());
    EXPECT_TRUE(simple->IsTerminated());
    simple->Unsubscribe(&observer);
}

TYPED_TEST(CaptureStreamSimpleTest, ReleasingItReleasesOnlyItsReferenceToTheWrappedStream)
{
    boost::intrusive_ptr<FakeStream<TypeParam>> fake(new FakeStream<TypeParam>);
    auto simple = CaptureStreamSimple<TypeParam>::Create(fake);
    EXPECT_EQ(simple->GetRefCount(), 1);
    // The test and the wrapper hold one reference each. Dropping the wrapper must take away
    // exactly one, and the empty log shows that Terminate was not called on the way.
    EXPECT_EQ(fake->GetRefCount(), 2);
    simple.reset();
    EXPECT_EQ(fake->GetRefCount(), 1);
    EXPECT_TRUE(fake->calls.empty()) << "not terminated";
}

// With a null stream the getters give null, zero, false or an empty property, and IsTerminated
// gives true, so a caller that polls for the end stops. The void calls have no result to compare;
// the test is that they return.
TYPED_TEST(CaptureStreamSimpleTest, OverNoStreamAnswersAsAStreamThatHasEnded)
{
    auto simple = CaptureStreamSimple<TypeParam>::Create(nullptr);
    RecordingObserver<typename TypeParam::DataType> observer;
    simple->Subscribe(&observer);
    EXPECT_FALSE(simple->GetData());
    EXPECT_FALSE(simple->GetDataBase());
    EXPECT_FALSE(simple->GetFormatCodec());
    EXPECT_FALSE(simple->GetFormatCodecBase());
    EXPECT_TRUE(simple->IsTerminated());
    EXPECT_EQ(simple->GetDuration(), 0);
    EXPECT_EQ(simple->GetPosition(), 0);
    EXPECT_FALSE(simple->StreamOp7());
    EXPECT_EQ(simple->StreamOp1(), Core::Property());
    EXPECT_EQ(simple->StreamOp9(), Core::Property());
    simple->StreamOp0(1);
    // A null object is acceptable here because no wrapped stream is there to look at it.
    simple->StreamOp5(1, nullptr);
    simple->StreamOp6();
    simple->StreamOp12();
    simple->StreamOp13(1);
    simple->Terminate();
    simple->SetTimeShift(TimeShift::Create());
    simple->Unsubscribe(&observer);
}

}  // namespace
}  // namespace Quolin::Grabix
