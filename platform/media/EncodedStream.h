#pragma once
// The framework's encoded streams: what ICodecFactory's Create operations make. Internal to
// the media framework; users see IEncodedStream.

#include <atomic>
#include <deque>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/Property.h"
#include "platform/media/ICodecFactory.h"

struct AVCodec;
struct AVDictionary;
struct AVFrame;

namespace Quolin::Proc {

boost::intrusive_ptr<IEncodedStream> CreateAudioEncodedStream(const boost::intrusive_ptr<IStreamAudio>& source,
                                                              const AVCodec* codec, const Core::Property& settings);
boost::intrusive_ptr<IEncodedStream> CreateVideoEncodedStream(const boost::intrusive_ptr<IStreamVideo>& source,
                                                              const AVCodec* codec, const Core::Property& settings);

// What the audio and the video stream share: the libavcodec context, its settings and the
// send/receive loop. T is IStreamAudio or IStreamVideo.
template <class T>
class EncodedStreamBase : public virtual IEncodedStream {
public:
    std::string GetEncoderName() const override;
    const AVCodecContext* GetCodecContext() const override { return context; }
    void Terminate() override { source->Terminate(); }
    long long GetFramesRead() const override { return framesRead.load(std::memory_order_relaxed); }
    long long ReadAhead() override;

protected:
    EncodedStreamBase(boost::intrusive_ptr<T> source, const AVCodec* codec, Core::Property settings);
    ~EncodedStreamBase() override;
    EncodedStreamBase(const EncodedStreamBase&) = delete;
    EncodedStreamBase& operator=(const EncodedStreamBase&) = delete;

    // Applies the rate control and the codec's own options of settings, then opens the
    // context that the derived class has filled in.
    void OpenContext(bool globalHeader);
    // The next frame to encode: the oldest one read ahead, or the source's next; null once
    // the source has ended.
    boost::intrusive_ptr<typename T::DataType> NextFrame();
    // Sends frame (null: the end) and gives what comes out to sink.
    void Send(const AVFrame* frame, IPacketSink& sink);
    // The last look at a packet before it goes to the sink.
    virtual void PreparePacket(AVPacket*) {}
    // Text for errors: "the libx264 encoder".
    std::string Describe() const;

    const boost::intrusive_ptr<T> source;
    const AVCodec* const codec;
    const Core::Property settings;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    std::atomic<long long> framesRead{0};

private:
    void ApplyRateControl(AVDictionary** options);

    std::deque<boost::intrusive_ptr<typename T::DataType>> readAhead;  // the reading thread's
};

}  // namespace Quolin::Proc
