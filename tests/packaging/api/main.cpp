// Calls every function the installed headers of the plug-in and of the host-support library
// declare, and those of the platform layer a host calls to use them, through the installed
// package only: a declared function that the libraries do not export stops the link
// ("undefined reference"). It runs without a device, a sound server or an event loop, and
// fails (exit status 1) when an answer is wrong.
//
// Calls made through a pointer to a class the header declares final (the audio-histogram
// provider), or to an object whose type the compiler knows, go to the function directly, not
// through the virtual table: they are what needs the function exported.

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <CaptureUtil/CaptureSession/StreamProviderAudioHistogram.h>
#include <CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h>
#include <CaptureUtil/CaptureStream/CaptureStreamSimple.h>
#include <CaptureUtil/Encoder/Encoder.h>
#include <CaptureUtil/Registrator.h>
#include <CaptureUtil/StreamSplitter/StreamSplitter.h>
#include <CaptureUtil/StreamSplitter/StreamSplitterSimple.h>
#include <CaptureUtil/Version.h>
#include <hostsupport/EncoderReports.h>
#include <hostsupport/ErrorText.h>
#include <hostsupport/Plugin.h>
#include <hostsupport/Poster.h>
#include <hostsupport/Registry.h>
#include <hostsupport/SessionReports.h>
#include <platform/capture/CaptureSessionInitializer.h>
#include <platform/capture/ICaptureSettings.h>
#include <platform/capture/TimeShift.h>
#include <platform/foundation/UpTime.h>
#include <platform/media/DataAudioFF.h>
#include <platform/media/DataVideoFF.h>
#include <platform/media/ImplNames.h>
#include <platform/media/MediaIds.h>
#include <platform/media/MixingStream.h>
#include <platform/media/PacketRing.h>
#include <platform/media/PixFmtDescription.h>

using namespace Quolin;
using Proc::IStreamAudio;
using Proc::IStreamVideo;

namespace {

int failures = 0;

void Check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "api: wrong: %s\n", what);
    ++failures;
}

// Registrator is called by the host through dlsym; linking it is what is checked here.
RegistratorFunction volatile registrator = &Registrator;

template <class T>
void Streams()
{
    auto splitter = Grabix::StreamSplitter<T>::Create();
    auto stream = splitter->CreateStream("api", nullptr);
    Check(stream && stream->NeedsTimeShift(), "a new capture stream waits for its time line");
    stream->SetTimeShift(Grabix::TimeShift::Create());
    Check(!stream->NeedsTimeShift(), "a capture stream with a time line");
    auto simple = Grabix::StreamSplitterSimple<T>::Create(stream);
    Check(simple->CreateStream("again", nullptr) == stream, "the simple splitter gives its stream");
    splitter->Stop();
    Check(stream->IsTerminated(), "a stopped splitter ends its streams");

    auto wrapped = Grabix::CaptureStreamSimple<T>::Create(nullptr);
    wrapped->SetTimeShift(nullptr);  // a call on the wrapper's own class
    Check(wrapped->IsTerminated() && !wrapped->GetData(), "a wrapper over nothing has ended");
}

// One made-up picture stream through the ring: every operation of it and of its snapshots.
void Ring()
{
    auto ring = Proc::PacketRing::Create({1000000, 1 << 20});
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    ring->Begin({{parameters, {1, 30}}});
    avcodec_parameters_free(&parameters);
    AVPacket* packet = av_packet_alloc();
    for (int picture = 0; picture < 45; ++picture) {
        av_new_packet(packet, 100);
        packet->pts = packet->dts = picture;
        packet->duration = 1;
        packet->flags = picture % 30 == 0 ? AV_PKT_FLAG_KEY : 0;
        ring->WritePacket(*packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    Check(ring->Carries(Proc::CODEC_ID_H264) && !ring->GetName().empty(), "the ring carries any codec");
    Check(ring->GetFigures().packets == 45 && ring->GetLimits().duration == 1000000, "the ring's figures");
    Check(ring->Take(500000).Start() == 1000000, "a snapshot from a key frame");
    Proc::PacketRing::Snapshot reserved = ring->Reserve(500000, 1500000);
    Check(ring->WaitUntil(1500000, std::chrono::milliseconds(0)), "the pictures up to 1.5 s are there");
    Check(ring->Complete(reserved, std::chrono::milliseconds(0)) && reserved.Length() == 500000 &&
              reserved.Packets() == 15 && reserved.End() == 1500000,
          "a reserved snapshot");
    Proc::PacketRing::Snapshot moved = std::move(reserved);
    try {
        Proc::PacketRing::Snapshot().WriteTo(Core::DataOutputFF::Create("/nonexistent/replay.mkv"), Proc::FORMAT_MATROSKA);
        Check(false, "an empty snapshot is not written");
    } catch (const std::logic_error&) {
    }
    ring->End();
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> sound(avcodec_parameters_alloc(),
                                                                    [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    auto direct = Proc::PacketRing::Create({1000000, 1 << 20});
    direct->SetStreams({{sound.get(), {1, 48000}, {0, 1}}});
    direct->EndStreams();
    Check(direct->GetFigures().ended && moved.Start() == 1000000, "a ring whose streams ended");
}

}  // namespace

int main()
{
    Check(registrator != nullptr, "Registrator");
    Check(std::string(CaptureUtilVersion()) == CAPTUREUTIL_VERSION, "the version loaded is the one built against");
    Check(CaptureUtilVersionCompatible(CaptureUtilVersionNumber()), "the version loaded serves these headers");

    Streams<IStreamAudio>();
    Streams<IStreamVideo>();

    // The audio-histogram provider, made as the composite session makes it.
    Grabix::StreamProviderAudioHistogram* const histogram = new Grabix::StreamProviderAudioHistogram(nullptr);
    const boost::intrusive_ptr<Grabix::IStreamProvider<IStreamVideo>> held(histogram);
    auto pictures = histogram->CreateStream("preview", nullptr);
    Check(pictures && pictures->IsTerminated(), "pictures of no sound have ended");
    Check(histogram->IsSynthetic(), "the histogram is synthetic");
    Check(Grabix::StreamProviderAudioHistogram::AUDIO_HISTOGRAM_NAME == "audiohistogram", "the histogram's stream name");

    // The encoder's table and its questions.
    struct Events final : Proc::IProcessingEvents {
        void OnError(std::exception_ptr) override {}
        void OnStarted() override {}
        void OnProgress(long long, long long) override {}
        void OnStreamEnded(int, long long) override {}
        void OnStopping() override {}
        void OnFinished() override {}
    } events;
    auto encoder = Grabix::Encoder::Create(&events);
    encoder->Stop();
    Check(Grabix::Encoder::OUTPUT_FORMATS.size() == 6 && Grabix::Encoder::OUTPUT_FORMATS[1].extension == "mkv",
          "the output formats");
    Check(Grabix::Encoder::Offers({"wav", ""}, false), "WAV is offered for sound");
    Check(Grabix::Encoder::NeedsPackedRgb({"mov", ""}), "MOV takes packed RGB");
    Check(Grabix::Encoder::KeyFrameInterval(Core::Rational(30)) == 30, "the key-frame interval");

    // The frame rates a camera offers.
    using Filter = Grabix::VideoCaptureSettingsFilter;
    Filter::Modes modes;
    Filter::Process(640, 480, {Filter::FrameRate(5), Filter::FrameRate(30)}, modes);
    Check(modes.at({640, 480}).size() == 11, "the offered rates");
    Filter filter, other;
    filter = other;
    filter = std::move(other);

    // What a host makes for a session, a recording and a producer.
    Core::Property values("settings");
    values.SetChild("width", 320);
    const auto settings = Grabix::ICaptureSettings::Create(values);
    std::vector<Grabix::DeviceUnit> units;
    const boost::intrusive_ptr<const Proc::IEffectFactory> noEffects;
    const Grabix::CaptureSessionInitializer initializer(units, noEffects, nullptr, Proc::PixFmt::NONE);
    Check(initializer.units.empty() && settings, "a session's initializer");
    const auto line = Grabix::TimeShift::Create();
    line->Pause();
    Check(line->IsPaused() && line->PausedTime() >= 0, "a paused time line");
    line->Resume();
    Check(Core::GetUpTime() > 0, "the up-time");
    Check(Proc::ImplNames::DEFAULT != Proc::ImplNames::QUOLIN, "the implementation names");
    Check(Proc::PixFmtDescription::Find(Proc::PixFmt::BGRA).flags & Proc::PixFmtDescription::FLAG_PACKED_RGB,
          "bgra is packed RGB");
    Check(Grabix::Encoder::Offers({"", Proc::CODEC_ID_H264}, true), "H.264 is offered for video");
    const auto sound = Proc::DataAudioFF::CreateBySampleCount({48000, 2, Proc::SampleFmt::S16}, 480);
    const auto picture = Proc::DataVideoFF::Create(Proc::PixFmt::YUV420P, {64, 48}, nullptr);
    Check(sound && picture, "frames");
    // Two capture streams (of splitters that stopped: nothing to mix) into one.
    auto microphone = Grabix::StreamSplitter<IStreamAudio>::Create();
    auto desktop = Grabix::StreamSplitter<IStreamAudio>::Create();
    auto mix = Proc::MixingStream::Create(
        {{microphone->CreateStream("mix", nullptr), "microphone", -6.0, 80000}, {desktop->CreateStream("mix", nullptr), "desktop"}});
    microphone->Stop();
    desktop->Stop();
    Check(!mix->GetData() && mix->GetSourceCount() == 2 && mix->GetSourceState(0).ended, "a mix of streams that ended");
    Check(mix->GetFormatCodec()->GetSampleInfo().sampleRate == 48000, "a mix's format");
    Check(Core::ioPath("/tmp/take.mkv").str() == "/tmp/take.mkv", "a path");

    // The host-support library (its Poster and reports need no event loop to be made).
    HostSupport::Registry registry;
    Check(!registry.GetDeviceListener(), "an empty registry");
    Check(HostSupport::Plugin::FileName().rfind("libCaptureUtil.so.", 0) == 0, "the plug-in's file name");
    const HostSupport::Poster poster;
    HostSupport::EncoderReports encoderReports(poster, {});
    HostSupport::SessionReports sessionReports(poster, {});
    encoderReports.OnFinished();  // nobody asked for it: nothing is posted
    sessionReports.OnStopped(nullptr);
    Check(HostSupport::ErrorText(std::make_exception_ptr(std::runtime_error("full"))) == "full", "an error's words");
    Check(HostSupport::ErrorText(nullptr, Grabix::ICaptureSessionObserver::ERROR_DEVICE_LOST) == "a device went away",
          "a session error's words");
    // A replay buffer's ring, filled as an encoder fills it and taken from.
    Ring();

    return failures == 0 ? 0 : 1;
}
