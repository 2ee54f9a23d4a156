#pragma once
// Streams: a source of frames that a consumer pulls one at a time.
//
//   boost::intrusive_ptr<IStreamAudio> stream = ...;
//   while (auto frame = stream->GetData()) encode(frame);   // null: the stream has ended
//
// Threads: one consumer thread reads a stream (GetData, GetPosition); Terminate and
// IsTerminated may be called from any thread. Implementations say more.

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"
#include "platform/media/IData.h"
#include "platform/media/IFormatCodec.h"

namespace Quolin::Proc {

class QUOLIN_INTERFACE IStream : public virtual Core::IRefCountable {
public:
    // The slots in the framework's order. The numbered ones are operations the capture
    // library answers with fixed values; it never calls them.
    virtual void StreamOp0(long long value) = 0;
    virtual Core::Property StreamOp1() = 0;
    // Microseconds the stream lasts.
    virtual long long GetDuration() = 0;
    // End time of the last frame read, in microseconds.
    virtual long long GetPosition() = 0;
    // The next frame, as the base frame type; null when the stream has ended.
    virtual boost::intrusive_ptr<IData> GetDataBase() = 0;
    virtual void StreamOp5(long long value, boost::intrusive_ptr<Core::IRefCountable> object) = 0;
    virtual void StreamOp6() = 0;
    virtual bool StreamOp7() = 0;
    virtual boost::intrusive_ptr<IFormatCodec> GetFormatCodecBase() = 0;
    virtual Core::Property StreamOp9() = 0;
    // Ends the stream: from then on GetData gives null, and a reader waiting in it wakes.
    virtual void Terminate() = 0;
    virtual bool IsTerminated() = 0;
    virtual void StreamOp12() = 0;
    virtual void StreamOp13(long long value) = 0;

protected:
    ~IStream() override = default;
};

class QUOLIN_INTERFACE IStreamAudio : public virtual IStream {
public:
    using DataType = IDataAudio;
    using FormatType = IFormatCodecAudio;

    virtual boost::intrusive_ptr<IDataAudio> GetData() = 0;
    virtual boost::intrusive_ptr<IFormatCodecAudio> GetFormatCodec() = 0;

    boost::intrusive_ptr<IFormatCodec> GetFormatCodecBase() override { return GetFormatCodec(); }

protected:
    ~IStreamAudio() override = default;
};

class QUOLIN_INTERFACE IStreamVideo : public virtual IStream {
public:
    using DataType = IDataVideo;
    using FormatType = IFormatCodecVideo;

    virtual boost::intrusive_ptr<IDataVideo> GetData() = 0;
    virtual boost::intrusive_ptr<IFormatCodecVideo> GetFormatCodec() = 0;

    boost::intrusive_ptr<IFormatCodec> GetFormatCodecBase() override { return GetFormatCodec(); }

protected:
    ~IStreamVideo() override = default;
};

}  // namespace Quolin::Proc
