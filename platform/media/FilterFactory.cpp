// The framework's filter factory: CreateFilter(source, ImplNames::DEFAULT) gives the audio
// histogram, a video stream whose pictures libavfilter's ahistogram filter draws from the
// audio it pulls from its source stream (abuffer -> ahistogram -> buffersink).
//
// Times: every picture has the time of the first sample it shows, so the pictures stay on the
// audio's time line, gaps included. ahistogram's own picture times are on its 1/25 s grid, up
// to 20 ms off; the filter counts the samples each picture takes from the audio it pushed
// instead. A picture lasts as long as the samples it shows.
//
// The graph is built from the first audio frame's format, and built again when the format
// or the picture size changes; the part of a picture that was still being gathered then is
// dropped.

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/media/DataAudioFF.h"
#include "platform/media/DataVideoFF.h"
#include "platform/media/IFilterFactory.h"
#include "platform/media/ImplNames.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

constexpr AVRational MICROSECONDS{1, 1000000};
// The picture format handed out: what encoders and converters take most readily. The
// filter draws in yuva444p; the sink has libavfilter insert the conversion.
constexpr AVPixelFormat PICTURE_FORMAT = AV_PIX_FMT_YUV420P;
// ahistogram's own defaults, which a size of 0 keeps.
constexpr int DEFAULT_WIDTH = 1280;
constexpr int DEFAULT_HEIGHT = 720;
constexpr int PICTURE_RATE = 25;

// FFmpeg's failures as the framework reports them: MediaError with FFmpeg's reason, and
// std::bad_alloc for a lack of memory.
int Check(int result, const char* action)
{
    if (result == AVERROR(ENOMEM)) throw std::bad_alloc();
    return CheckFFmpeg(result, action, std::string());
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

FramePtr AllocateFrame()
{
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

FrameInfo PictureSize(const SettingsAudioHistogram& settings)
{
    if (settings.width > 0 && settings.height > 0) return FrameInfo{settings.width, settings.height};
    return FrameInfo{DEFAULT_WIDTH, DEFAULT_HEIGHT};
}

// One abuffer -> ahistogram -> buffersink graph for one audio format and picture size.
class HistogramGraph {
public:
    HistogramGraph(const AVFrame& audio, const FrameInfo& size) : size(size), sampleRate(audio.sample_rate)
    {
        graph = avfilter_graph_alloc();
        if (!graph) throw std::bad_alloc();
        // One small picture at a time: a pool of slice threads per graph (one per core) costs
        // more in hand-overs than it saves.
        graph->nb_threads = 1;
        // The histogram is drawn in luma on neutral chroma, so the cheapest scaler loses
        // nothing when the conversion halves the chroma planes; it halves the cost of a
        // picture. (The graph frees the string; without it the default scaler is used.)
        graph->scale_sws_opts = av_strdup("flags=fast_bilinear");
        try {
            Build(audio);
        } catch (...) {
            avfilter_graph_free(&graph);
            throw;
        }
        if (av_channel_layout_copy(&layout, &audio.ch_layout) < 0) {
            avfilter_graph_free(&graph);
            throw std::bad_alloc();
        }
        format = audio.format;
    }
    ~HistogramGraph()
    {
        av_channel_layout_uninit(&layout);
        avfilter_graph_free(&graph);
    }
    HistogramGraph(const HistogramGraph&) = delete;
    HistogramGraph& operator=(const HistogramGraph&) = delete;

    bool Accepts(const AVFrame& audio, const FrameInfo& pictureSize) const
    {
        return audio.sample_rate == sampleRate && audio.format == format &&
               av_channel_layout_compare(&audio.ch_layout, &layout) == 0 && pictureSize == size;
    }

    // Takes the samples of audio (a new reference; audio is left as it was) stamped time.
    void Push(AVFrame* scratch, const AVFrame& audio, long long time)
    {
        Check(av_frame_ref(scratch, &audio), "Cannot reference audio samples");
        scratch->pts = time;
        // av_buffersrc_add_frame takes the reference and leaves scratch empty, also on failure.
        Check(av_buffersrc_add_frame(source, scratch), "Cannot pass audio to the histogram");
        if (!pending.empty()) {
            // Audio that starts where the last ends (to the microsecond its times are truncated
            // to) continues it: the pictures are timed from the start of the run.
            const Span& last = pending.back();
            const unsigned long long end = last.time + AudioDuration(last.samples, sampleRate);
            if (static_cast<unsigned long long>(time) - end + 1 <= 2) {
                pending.back().samples += audio.nb_samples;
                return;
            }
        }
        pending.push_back(Span{time, audio.nb_samples});
    }

    void Flush() { Check(av_buffersrc_add_frame(source, nullptr), "Cannot end the histogram's audio"); }

    // The next picture, into picture (left empty unless Outcome::Picture).
    enum class Outcome { Picture, NeedAudio, Ended };
    Outcome Pull(AVFrame* picture)
    {
        const int result = av_buffersink_get_frame(sink, picture);
        if (result == AVERROR(EAGAIN)) return Outcome::NeedAudio;
        if (result == AVERROR_EOF) return Outcome::Ended;
        Check(result, "Cannot draw the audio histogram");
        return Outcome::Picture;
    }

    long long Microseconds(int64_t pts) const { return av_rescale_q(pts, av_buffersink_get_time_base(sink), MICROSECONDS); }

    // How long a picture lasts: the samples ahistogram gathers for one.
    long long PictureDuration() const { return AudioDuration(SamplesPerPicture(), sampleRate); }

    // The time of the picture just pulled (pts: the graph's time of it): that of its first
    // sample. Pictures take SamplesPerPicture samples each, in order, from the audio pushed.
    long long TakePictureTime(int64_t pts)
    {
        if (pending.empty()) return Microseconds(pts);
        const long long time = pending.front().time + AudioDuration(shown, sampleRate);
        shown += SamplesPerPicture();
        while (!pending.empty() && shown >= pending.front().samples) {
            shown -= pending.front().samples;
            pending.pop_front();
        }
        return time;
    }

private:
    // ahistogram's: 1/PICTURE_RATE s of samples (rounded) at every rate.
    int SamplesPerPicture() const { return std::max(1, (sampleRate + PICTURE_RATE / 2) / PICTURE_RATE); }

    void Build(const AVFrame& audio)
    {
        source = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffer"), "audio");
        if (!source) throw std::bad_alloc();
        std::unique_ptr<AVBufferSrcParameters, void (*)(void*)> parameters(av_buffersrc_parameters_alloc(), av_free);
        if (!parameters) throw std::bad_alloc();
        parameters->format = audio.format;
        parameters->time_base = MICROSECONDS;
        parameters->sample_rate = audio.sample_rate;
        parameters->ch_layout = audio.ch_layout;  // read during the call only
        Check(av_buffersrc_parameters_set(source, parameters.get()), "Cannot describe the audio to the histogram");
        Check(avfilter_init_str(source, nullptr), "Cannot set up the histogram's audio input");

        const std::string size = std::to_string(this->size.width) + "x" + std::to_string(this->size.height);
        AVFilterContext* histogram = nullptr;
        Check(avfilter_graph_create_filter(&histogram, avfilter_get_by_name("ahistogram"), "histogram",
                                           ("s=" + size + ":r=" + std::to_string(PICTURE_RATE)).c_str(), nullptr,
                                           graph),
              "Cannot create the audio histogram filter");

        sink = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("buffersink"), "pictures");
        if (!sink) throw std::bad_alloc();
        const AVPixelFormat formats[] = {PICTURE_FORMAT, AV_PIX_FMT_NONE};
        Check(av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN),
              "Cannot set the histogram's picture format");
        Check(avfilter_init_str(sink, nullptr), "Cannot set up the histogram's output");

        Check(avfilter_link(source, 0, histogram, 0), "Cannot link the histogram's input");
        Check(avfilter_link(histogram, 0, sink, 0), "Cannot link the histogram's output");
        Check(avfilter_graph_config(graph, nullptr), "Cannot configure the audio histogram");
    }

    const FrameInfo size;
    const int sampleRate;
    int format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;  // owned by graph
    AVFilterContext* sink = nullptr;    // owned by graph
    // The runs of back-to-back audio pushed that no picture has shown all of yet, oldest
    // first; shown: how many samples of the first run earlier pictures took.
    struct Span {
        long long time;
        long long samples;
    };
    std::deque<Span> pending;
    long long shown = 0;
};

class AudioHistogramFilter final : public virtual IFilterVideo {
public:
    explicit AudioHistogramFilter(const boost::intrusive_ptr<IStreamAudio>& source)
        : source(source), scratch(AllocateFrame()), picture(AllocateFrame())
    {
    }

    void SetSettings(const SettingsAudioHistogram& newSettings) override
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        settings = newSettings;
    }

    boost::intrusive_ptr<IDataVideo> GetData() override
    {
        while (!terminated.load(std::memory_order_acquire) && !ended.load(std::memory_order_acquire)) {
            if (graph) {
                switch (graph->Pull(picture.get())) {
                case HistogramGraph::Outcome::Picture:
                    return TakePicture();
                case HistogramGraph::Outcome::Ended:
                    ended.store(true, std::memory_order_release);
                    return nullptr;
                case HistogramGraph::Outcome::NeedAudio:
                    break;
                }
            }
            if (flushed) break;  // nothing more will come out
            const boost::intrusive_ptr<IDataAudio> audio = source->GetData();
            if (!audio) {
                if (!graph) break;
                graph->Flush();  // the pictures still gathered come out, then the end
                flushed = true;
                continue;
            }
            const AVFrame& samples = *audio->GetAVFrame();
            const FrameInfo size = CurrentSize();
            if (!graph || !graph->Accepts(samples, size)) {
                graph.reset();
                graph = std::make_unique<HistogramGraph>(samples, size);
            }
            graph->Push(scratch.get(), samples, audio->GetTime());
        }
        ended.store(true, std::memory_order_release);
        return nullptr;
    }

    boost::intrusive_ptr<IFormatCodecVideo> GetFormatCodec() override
    {
        return IFormatCodecVideo::Create(FromAVPixelFormat(PICTURE_FORMAT), CurrentSize(), Core::Rational(PICTURE_RATE));
    }

    // IStream. The numbered operations are not used by the framework's callers.
    void StreamOp0(long long) override {}
    Core::Property StreamOp1() override { return Core::Property(std::string()); }
    long long GetDuration() override { return source->GetDuration(); }
    long long GetPosition() override { return position.load(std::memory_order_relaxed); }
    boost::intrusive_ptr<IData> GetDataBase() override { return GetData(); }
    void StreamOp5(long long, boost::intrusive_ptr<Core::IRefCountable>) override {}
    void StreamOp6() override {}
    bool StreamOp7() override { return false; }
    Core::Property StreamOp9() override { return Core::Property(std::string()); }
    void Terminate() override
    {
        terminated.store(true, std::memory_order_release);
        source->Terminate();  // wakes a reader waiting for audio
    }
    bool IsTerminated() override
    {
        return terminated.load(std::memory_order_acquire) || ended.load(std::memory_order_acquire);
    }
    void StreamOp12() override {}
    void StreamOp13(long long) override {}

private:
    ~AudioHistogramFilter() override = default;

    FrameInfo CurrentSize() const
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return PictureSize(settings);
    }

    boost::intrusive_ptr<IDataVideo> TakePicture()
    {
        boost::intrusive_ptr<DataVideoFF> result = DataVideoFF::Wrap(picture.get());
        const long long time = graph->TakePictureTime(picture->pts);
        av_frame_unref(picture.get());
        result->SetTime(time);
        result->SetDuration(graph->PictureDuration());
        position.store(time + result->GetDuration(), std::memory_order_relaxed);
        return result;
    }

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const boost::intrusive_ptr<IStreamAudio> source;
    mutable std::mutex settingsMutex;
    SettingsAudioHistogram settings;  // guarded by settingsMutex
    std::atomic<bool> terminated{false};
    std::atomic<bool> ended{false};
    std::atomic<long long> position{0};
    // The reader's own: touched by GetData only.
    std::unique_ptr<HistogramGraph> graph;
    bool flushed = false;    // the source has ended and graph has been told
    const FramePtr scratch;  // empty between calls
    const FramePtr picture;  // empty between calls
};

class FilterFactory final : public virtual IFilterFactory {
public:
    boost::intrusive_ptr<IFilterVideo> CreateFilter(const boost::intrusive_ptr<IStreamAudio>& source,
                                                    const std::string& implName) override
    {
        if (!source) throw std::invalid_argument("An audio histogram needs a source stream");
        if (implName != ImplNames::DEFAULT) return nullptr;
        return new AudioHistogramFilter(source);
    }

private:
    ~FilterFactory() override = default;

    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

}  // namespace

boost::intrusive_ptr<IFilterFactory> CreateFilterFactory() { return new FilterFactory; }

}  // namespace Quolin::Proc
