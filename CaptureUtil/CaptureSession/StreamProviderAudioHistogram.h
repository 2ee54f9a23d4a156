#pragma once
// StreamProviderAudioHistogram: a video provider that draws the audio of an audio provider.
//
// A composite session whose only sub-session offers audio but no video hands this out as its
// video provider. Every CreateStream builds a chain of its own: a capture stream named
// AUDIO_HISTOGRAM_NAME on the audio provider, on a time line of its own, through the media
// framework's audio-histogram filter (520 x 390 pictures), wrapped as a capture stream. The
// provider keeps no frames and runs no thread.
//
//   boost::intrusive_ptr<IStreamProvider<IStreamVideo>> video(new StreamProviderAudioHistogram(audio));
//   auto stream = video->CreateStream("preview", nullptr);   // name and observer are not used
//   while (auto picture = stream->GetData()) ...             // ends when the audio ends
//
// Threads: no lock and no state that changes after construction; CreateStream may run on
// several threads at once.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IStreamProvider.h"
#include "platform/foundation/Visibility.h"
#include "platform/media/IStream.h"

namespace Quolin::Grabix {

class StreamProviderAudioHistogram final : public virtual IStreamProvider<Proc::IStreamVideo> {
public:
    // The name of the audio capture stream each video stream reads.
    QUOLIN_EXPORT static const std::string AUDIO_HISTOGRAM_NAME;
    static constexpr int WIDTH = 520;   // of every picture, in pixels
    static constexpr int HEIGHT = 390;  // of every picture, in pixels

    // audioProvider may be null: the streams given out then have nothing to show.
    QUOLIN_EXPORT explicit StreamProviderAudioHistogram(
        const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>& audioProvider);

    // A new video stream drawing a new audio stream of the audio provider; name and observer
    // are ignored. Null when the audio provider gives no stream (it has stopped) or the
    // framework has no histogram filter. Without an audio provider: a stream that has ended.
    QUOLIN_EXPORT boost::intrusive_ptr<ICaptureStream<Proc::IStreamVideo>> CreateStream(
        const std::string& name, ICaptureStreamObserver<Proc::IDataVideo>* observer) override;
    bool IsSynthetic() override { return true; }

private:
    ~StreamProviderAudioHistogram() override = default;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>> audioProvider;
};

}  // namespace Quolin::Grabix
