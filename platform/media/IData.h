#pragma once
// Media frames: a time-stamped piece of audio or one picture.
//
// Frames are reference-counted and wrap an FFmpeg AVFrame, so that encoders take them
// without a copy. The payload (the AVFrame and its buffers) is shared: a shallow Clone gives
// a new frame object with times of its own over the same samples or pixels.
//
//   auto frame = DataAudioFF::CreateBySampleCount(info, 1024);
//   frame->Clear();
//   frame->SetTime(Core::GetUpTime());
//   auto copy = frame->Clone(false);   // own times, same samples
//
// A frame's time, stage by stage (each stage has one owner, and only it rewrites the time):
//   1. the back end stamps a frame with the up-time it was taken at, placed on its device's
//      grid (backend/TimeGrid): the producer's line, in us of up-time;
//   2. a capture stream moves it onto its consumer's line (TimeShift; CaptureStreamBase.h):
//      us from the recording's start, pauses left out; the frames it makes up are fillers;
//   3. a consumer may cut the last frame at a recording's length: its duration or samples
//      shrink, its time stays (the host's RecordedStream);
//   4. an encoded stream turns the time into its encoder's stamp: pictures through
//      PictureClock (strictly increasing, in the encoder's time base), sound by counting
//      samples from the first frame's time (AudioEncodedStream.cpp);
//   5. the stream processor rescales each packet from the encoder's time base to its
//      container stream's.
// AVFrame::pts is the producer's own and no stage reads it as a time.
//
// Threads: a frame's times and its filler mark belong to whoever holds the frame object; the
// shared payload is read-only once the frame has been handed on (Clear and Fill write to it).

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/media/MediaTypes.h"

struct AVFrame;

namespace Quolin::Proc {

// What every frame has: a time and a duration, both in microseconds.
class QUOLIN_INTERFACE IData : public virtual Core::IRefCountable {
public:
    virtual long long GetTime() const = 0;
    virtual void SetTime(long long time) = 0;
    virtual long long GetDuration() const = 0;
    virtual void SetDuration(long long duration) = 0;
    // The FFmpeg frame that holds the payload; owned by the frame's payload.
    virtual const AVFrame* GetAVFrame() const = 0;
    // A filler is a frame made up for a stretch its source delivered nothing (silence, a
    // black picture), not captured: consumers count it apart. The mark belongs to the frame
    // object like its times (a clone keeps it, a frame that shares the payload need not); a
    // new frame is no filler. Whoever makes a filler marks it before handing it on.
    virtual bool IsFiller() const = 0;
    virtual void SetFiller(bool filler) = 0;

protected:
    ~IData() override = default;
};

class QUOLIN_INTERFACE IDataAudio : public virtual IData {
public:
    // deep false: a new frame object with its own times sharing this frame's samples;
    // deep true: the samples are copied too.
    virtual boost::intrusive_ptr<IDataAudio> Clone(bool deep) const = 0;
    // Writes silence into every sample.
    virtual void Clear() = 0;
    virtual int GetSampleCount() const = 0;
    virtual SampleInfo GetSampleInfo() const = 0;

protected:
    ~IDataAudio() override = default;
};

class QUOLIN_INTERFACE IDataVideo : public virtual IData {
public:
    virtual boost::intrusive_ptr<IDataVideo> Clone(bool deep) const = 0;
    // Paints the whole picture in color.
    virtual void Fill(const Color& color) = 0;
    virtual PixFmt GetPixelFormat() const = 0;
    virtual FrameInfo GetFrameInfo() const = 0;

protected:
    ~IDataVideo() override = default;
};

}  // namespace Quolin::Proc
