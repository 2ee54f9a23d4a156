#pragma once
// Filters: streams that draw their frames from another stream. The audio-histogram filter
// pulls audio from its source and gives pictures of it.
//
//   auto filter = CoreManager::Instance().GetFilterFactory()->CreateFilter(audio, ImplNames::DEFAULT);
//   SettingsAudioHistogram settings;
//   settings.width = 520;
//   settings.height = 390;
//   filter->SetSettings(settings);
//   while (auto picture = filter->GetData()) ...   // null once the audio has ended

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/media/IStream.h"

namespace Quolin::Proc {

// How the audio-histogram filter draws.
struct SettingsAudioHistogram {
    int width = 0;   // picture size in pixels; 0 keeps the filter's own default
    int height = 0;
};

// A video stream drawn from an audio stream. It holds its source stream and ends when the
// source ends. Read from one thread, like every stream.
class QUOLIN_INTERFACE IFilterVideo : public virtual IStreamVideo {
public:
    // Applies to the pictures made after the call.
    virtual void SetSettings(const SettingsAudioHistogram& settings) = 0;

protected:
    ~IFilterVideo() override = default;
};

class QUOLIN_INTERFACE IFilterFactory : public virtual Core::IRefCountable {
public:
    // A filter over source by the named implementation (ImplNames::DEFAULT: the audio
    // histogram), or null when there is no such filter.
    virtual boost::intrusive_ptr<IFilterVideo> CreateFilter(const boost::intrusive_ptr<IStreamAudio>& source,
                                                            const std::string& implName) = 0;

protected:
    ~IFilterFactory() override = default;
};

// The framework's filter factory; CoreManager hands out the one instance.
boost::intrusive_ptr<IFilterFactory> CreateFilterFactory();

}  // namespace Quolin::Proc
