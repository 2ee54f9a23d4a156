#include "CaptureUtil/CaptureSession/StreamProviderAudioHistogram.h"

#include "CaptureUtil/CaptureStream/CaptureStreamSimple.h"
#include "platform/capture/TimeShift.h"
#include "platform/media/CoreManager.h"
#include "platform/media/IFilterFactory.h"
#include "platform/media/ImplNames.h"

namespace Quolin::Grabix {

using Proc::IStreamVideo;

const std::string StreamProviderAudioHistogram::AUDIO_HISTOGRAM_NAME = "audiohistogram";

StreamProviderAudioHistogram::StreamProviderAudioHistogram(
    const boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>& audioProvider)
    : audioProvider(audioProvider)
{
}

boost::intrusive_ptr<ICaptureStream<IStreamVideo>> StreamProviderAudioHistogram::CreateStream(
    const std::string&, ICaptureStreamObserver<Proc::IDataVideo>*)
{
    if (!audioProvider) return new CaptureStreamSimple<IStreamVideo>(nullptr);
    boost::intrusive_ptr<ICaptureStream<Proc::IStreamAudio>> audio = audioProvider->CreateStream(AUDIO_HISTOGRAM_NAME, nullptr);
    if (!audio) return nullptr;
    // A capture stream places no frame until it has a time line. This one is the histogram's
    // own (the consumer's is ignored by the wrapper): the pictures' times start at 0 with the
    // first audio frame the stream places.
    audio->SetTimeShift(TimeShift::Create());
    boost::intrusive_ptr<Proc::IFilterVideo> filter =
        Proc::CoreManager::Instance().GetFilterFactory()->CreateFilter(audio, Proc::ImplNames::DEFAULT);
    if (!filter) return nullptr;
    Proc::SettingsAudioHistogram settings;
    settings.width = WIDTH;
    settings.height = HEIGHT;
    filter->SetSettings(settings);
    // The filter holds the audio stream; the wrapper holds the filter.
    return new CaptureStreamSimple<IStreamVideo>(filter);
}

}  // namespace Quolin::Grabix
