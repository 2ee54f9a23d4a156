// The mix: a reading thread per source converts its sound (libswresample) into a ring of the
// mix's samples, indexed by where they lie on the line; the consumer's GetData adds up the
// rings' samples for the next stretch once every source has given its sound for it, or has
// fallen too far behind, and limits the sum.

#include "platform/media/MixingStream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <glog/logging.h>

#include "platform/foundation/UpTime.h"
#include "platform/media/DataAudioFF.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/MediaError.h"

namespace Quolin::Proc {

namespace {

constexpr int DEFAULT_RATE = 48000;
constexpr int DEFAULT_CHANNELS = 2;
constexpr int MAX_CHANNELS = 8;
constexpr int MAX_RATE = 384000;
// Each source's ring holds this much of the mix's line (us), and what its offset puts it ahead
// of the others: more than MAX_LATENESS, so that the sources ahead never wait for room while one
// behind is waited for.
constexpr long long RING_TIME = 3 * MixingStream::MAX_LATENESS;
// A source that ends this close to its length (us) ended with the recording, not before it.
constexpr long long END_TOLERANCE = 100'000;
constexpr std::chrono::milliseconds RECHECK{100};
// A source behind the others is waited for while its reader is busy with its sound (a thread
// the machine gave no time, a burst of queued sound being taken); it is mixed as silence only
// once it has had nothing to give for this long (us).
constexpr long long STALL_WAIT = MixingStream::MAX_LATENESS / 2;
constexpr long long NOT_WAITING = -1;

long long SamplesOf(long long us, int rate) { return av_rescale(us, rate, 1000000); }

long long TimeOf(long long samples, int rate)
{
    return samples >= 0 ? AudioDuration(samples, rate) : -AudioDuration(-samples, rate);
}

SampleInfo MixFormat(const std::vector<MixingStream::Source>& sources, const SampleInfo& output)
{
    SampleInfo info{output.sampleRate, output.channels, SampleFmt::FLTP};
    int rate = 0, channels = 0;
    for (const auto& source : sources) {
        if (!source.stream) throw std::invalid_argument("A sound source of the mix without a stream");
        if (!std::isfinite(source.gainDb)) throw std::invalid_argument("The gain of " + source.name + " is no number");
        if (std::llabs(source.offset) > MixingStream::MAX_OFFSET) {
            throw std::invalid_argument("The offset of " + source.name + " is beyond a minute");
        }
        const auto format = source.stream->GetFormatCodec();
        if (!format) continue;
        const SampleInfo given = format->GetSampleInfo();
        rate = std::max(rate, given.sampleRate);
        channels = std::max(channels, given.channels);
    }
    if (info.sampleRate == 0) info.sampleRate = rate > 0 ? std::min(rate, MAX_RATE) : DEFAULT_RATE;
    if (info.channels == 0) info.channels = channels > 0 ? std::min(channels, MAX_CHANNELS) : DEFAULT_CHANNELS;
    if (info.sampleRate < 1 || info.sampleRate > MAX_RATE || info.channels < 1 || info.channels > MAX_CHANNELS) {
        throw std::invalid_argument("Cannot mix into " + std::to_string(info.sampleRate) + " Hz and " +
                                    std::to_string(info.channels) + " channels");
    }
    return info;
}

}  // namespace

struct MixingStream::Input {
    // lead: how far its offset puts it ahead of the source offset earliest (us), which it may be
    // waited for: its ring holds that much more.
    Input(Source given, const SampleInfo& info, long long lead)
        : source(std::move(given)),
          gain(static_cast<float>(std::pow(10.0, source.gainDb / 20))),
          capacity(SamplesOf(RING_TIME + lead, info.sampleRate)),
          ring(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(capacity)))
    {
    }

    ~Input()
    {
        swr_free(&resampler);
        av_channel_layout_uninit(&inputLayout);
        if (conversion) av_freep(&conversion[0]);
        av_freep(&conversion);
    }

    // Where index lies in the ring.
    size_t Slot(long long index) const { return static_cast<size_t>(((index % capacity) + capacity) % capacity); }

    Source source;  // its stream is let go of as the mix goes
    const float gain;
    const long long capacity;  // samples of the ring
    std::thread thread;

    // The reading thread's own.
    SwrContext* resampler = nullptr;
    int inputFormat = AV_SAMPLE_FMT_NONE;
    int inputRate = 0;
    AVChannelLayout inputLayout{};
    bool anchored = false;
    long long anchorTime = 0;  // us on the line, offset included, of the sound counted from
    long long followed = 0;    // samples of the source since then
    long long next = 0;        // where the next sample converted goes on the mix's line
    uint8_t** conversion = nullptr;
    int conversionCapacity = 0;

    // Guarded by the mix's mutex.
    std::vector<std::vector<float>> ring;  // a plane per channel
    bool has = false;                      // it has given sound
    long long first = 0;                   // where its first sound lies
    long long begin = 0;                   // [begin, end): its sound in the ring
    long long end = 0;
    std::deque<std::pair<long long, long long>> real;  // stretches of the ring that are not fillers
    bool ended = false;
    bool lost = false;
    long long silenced = 0;  // samples
    bool silent = false;     // it is being mixed as silence, and that was said
    long long waitingSince = NOT_WAITING;  // up-time its reader began to wait for its next frame

    // It has had nothing to give for STALL_WAIT by now.
    bool Stalled(long long now) const { return waitingSince != NOT_WAITING && now - waitingSince >= STALL_WAIT; }
};

boost::intrusive_ptr<MixingStream> MixingStream::Create(std::vector<Source> sources, const SampleInfo& output)
{
    if (sources.empty()) throw std::invalid_argument("A mix needs a sound source");
    const SampleInfo info = MixFormat(sources, output);
    return new MixingStream(std::move(sources), info);
}

MixingStream::MixingStream(std::vector<Source> sources, const SampleInfo& output)
    : info(output),
      format(IFormatCodecAudio::Create(output)),
      release(static_cast<float>(std::exp(-1e6 / (static_cast<double>(LIMITER_RELEASE) * output.sampleRate))))
{
    long long earliestOffset = 0;
    for (const Source& source : sources) earliestOffset = std::min(earliestOffset, source.offset);
    for (Source& source : sources) {
        const long long lead = source.offset - earliestOffset;
        inputs.push_back(std::make_unique<Input>(std::move(source), info, lead));
    }
}

MixingStream::~MixingStream()
{
    Terminate();
    for (const auto& input : inputs) {
        if (input->thread.joinable()) input->thread.join();
    }
    // The sources are let go of together: a capture stream pauses as it leaves its splitter.
    std::vector<std::thread> releasing;
    for (size_t i = 1; i < inputs.size(); ++i) {
        try {
            releasing.emplace_back([input = inputs[i].get()] { input->source.stream.reset(); });
        } catch (const std::system_error&) {
            inputs[i]->source.stream.reset();
        }
    }
    inputs.front()->source.stream.reset();
    for (std::thread& thread : releasing) thread.join();
}

long long MixingStream::GetDuration()
{
    long long longest = 0;
    for (const auto& input : inputs) longest = std::max(longest, input->source.stream->GetDuration());
    return longest;
}

void MixingStream::Terminate()
{
    if (terminated.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        soundCame.notify_all();
        roomMade.notify_all();
    }
    for (const auto& input : inputs) input->source.stream->Terminate();
}

MixingStream::SourceState MixingStream::GetSourceState(std::size_t index) const
{
    const Input& input = *inputs.at(index);
    std::lock_guard<std::mutex> lock(mutex);
    SourceState state;
    state.ended = input.ended;
    state.lost = input.lost;
    if (input.ended) state.endedAt = input.has ? TimeOf(input.end, info.sampleRate) : 0;
    state.silenced = TimeOf(input.silenced, info.sampleRate);
    return state;
}

long long MixingStream::GetLimitedSamples() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return limited;
}

boost::intrusive_ptr<IDataAudio> MixingStream::GetData()
{
    if (!reading) {
        reading = true;
        try {
            for (const auto& input : inputs) {
                Input* each = input.get();
                each->thread = std::thread([this, each] { Read(*each); });
            }
        } catch (...) {
            Terminate();
            throw;
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (terminated.load()) return nullptr;
        if (begun || Begin()) {
            const long long count = Ready();
            if (count < 0) return nullptr;
            if (count > 0) return Mix(count);
        } else if (std::all_of(inputs.begin(), inputs.end(), [](const auto& input) { return input->ended; })) {
            return nullptr;  // no source gave any sound
        }
        // Woken by sound that comes; the time-out sees a source that stalled meanwhile.
        consumerWaiting = true;
        awaited = begun ? mixPos + CHUNK_SAMPLES : LLONG_MIN;
        soundCame.wait_for(lock, RECHECK);
        consumerWaiting = false;
    }
}

bool MixingStream::Begin()
{
    const long long now = Core::GetUpTime();
    bool everyOne = true, othersStalled = true;
    long long earliest = LLONG_MAX, furthest = LLONG_MIN;
    for (const auto& input : inputs) {
        if (input->has) {
            earliest = std::min(earliest, input->begin);
            furthest = std::max(furthest, input->end);
        } else if (!input->ended) {
            everyOne = false;
            othersStalled = othersStalled && input->Stalled(now);
        }
    }
    if (earliest == LLONG_MAX) return false;
    if (!everyOne && (!othersStalled || furthest - earliest < SamplesOf(MAX_LATENESS, info.sampleRate))) return false;
    mixPos = std::max(0LL, earliest);
    for (const auto& input : inputs) {
        if (!input->has) continue;
        input->begin = std::clamp(mixPos, input->begin, input->end);
        input->first = std::max(input->first, mixPos);
    }
    begun = true;
    return true;
}

long long MixingStream::Ready() const
{
    const long long wanted = mixPos + CHUNK_SAMPLES;
    const long long now = Core::GetUpTime();
    bool anyLive = false, everyOne = true, behindStalled = true;
    long long furthest = mixPos;
    for (const auto& input : inputs) {
        if (input->has) furthest = std::max(furthest, input->end);
        if (input->ended) continue;
        anyLive = true;
        if (!input->has || input->end < wanted) {
            everyOne = false;
            behindStalled = behindStalled && input->Stalled(now);
        }
    }
    if (!anyLive) return furthest > mixPos ? std::min<long long>(CHUNK_SAMPLES, furthest - mixPos) : -1;
    if (everyOne) return CHUNK_SAMPLES;
    // Those behind have nothing to give, and the others are far on: the mix goes on without them.
    if (behindStalled && furthest - SamplesOf(MAX_LATENESS, info.sampleRate) >= wanted) return CHUNK_SAMPLES;
    return 0;
}

boost::intrusive_ptr<IDataAudio> MixingStream::Mix(long long count)
{
    auto frame = DataAudioFF::CreateBySampleCount(info, static_cast<int>(count));
    frame->Clear();
    float* const* planes = reinterpret_cast<float* const*>(frame->GetAVFrame()->extended_data);
    const long long until = mixPos + count;
    bool anyReal = false;
    for (const auto& input : inputs) {
        long long covered = 0, owed = 0;  // of this stretch from its first sound on
        if (input->has) {
            const long long from = std::max(mixPos, input->begin), to = std::min(until, input->end);
            for (long long at = from; at < to;) {
                // The ring wraps: up to its end, then from its start.
                const size_t slot = input->Slot(at);
                const long long run = std::min<long long>(to - at, input->capacity - static_cast<long long>(slot));
                for (int channel = 0; channel < info.channels; ++channel) {
                    const float* in = input->ring[static_cast<size_t>(channel)].data() + slot;
                    float* out = planes[channel] + (at - mixPos);
                    for (long long i = 0; i < run; ++i) out[i] += input->gain * in[i];
                }
                at += run;
            }
            covered = std::max(0LL, to - from);
            for (const auto& [realFrom, realTo] : input->real) {
                if (realFrom < until && realTo > mixPos) anyReal = true;
            }
            while (!input->real.empty() && input->real.front().second <= until) input->real.pop_front();
            input->begin = std::max(input->begin, std::min(input->end, until));
            owed = std::max(0LL, until - std::max(mixPos, input->first));
            input->silenced += std::max(0LL, owed - covered);
        }
        if (input->ended || !input->has) continue;
        if (covered < owed && !input->silent) {
            input->silent = true;
            LOG(WARNING) << input->source.name << ": no sound at " << TimeOf(mixPos, info.sampleRate) / 1e6
                         << " s, " << MAX_LATENESS / 1000 << " ms behind the other sources; silence in its place";
        } else if (covered == owed && input->silent) {
            input->silent = false;
            VLOG(20) << input->source.name << ": sound again at " << TimeOf(mixPos, info.sampleRate) / 1e6 << " s";
        }
    }
    Limit(planes, static_cast<int>(count));
    // Each frame ends where the next begins, to the microsecond.
    frame->SetTime(TimeOf(mixPos, info.sampleRate));
    frame->SetDuration(TimeOf(until, info.sampleRate) - frame->GetTime());
    frame->SetFiller(!anyReal);
    mixPos = until;
    position.store(TimeOf(mixPos, info.sampleRate));
    if (readersWaiting > 0) roomMade.notify_all();
    VLOG(4000) << "Mixed " << count << " samples at " << frame->GetTime() << (anyReal ? "" : " (filler)");
    return frame;
}

void MixingStream::Limit(float* const* planes, int count)
{
    // Most of the time the sum stays below the limit: then nothing changes but the envelope,
    // which comes down from where it was, or up to this stretch's peak.
    float peak = 0;
    bool finite = true;
    for (int channel = 0; channel < info.channels; ++channel) {
        for (int i = 0; i < count; ++i) {
            const float sample = planes[channel][i];
            peak = std::max(peak, std::fabs(sample));
            finite = finite && std::isfinite(sample);
        }
    }
    if (finite && peak <= LIMIT && envelope <= LIMIT) {
        envelope = std::max(peak, envelope * std::pow(release, static_cast<float>(count)));
        return;
    }
    for (int i = 0; i < count; ++i) {
        float peak = 0;
        for (int channel = 0; channel < info.channels; ++channel) {
            float& sample = planes[channel][i];
            if (!std::isfinite(sample)) sample = 0;  // a source's broken sample is no reason to break the mix
            peak = std::max(peak, std::fabs(sample));
        }
        envelope = std::max(peak, envelope * release);
        if (envelope <= LIMIT) continue;
        const float gain = LIMIT / envelope;
        // Clamped as well: the product may round a hair above the limit.
        for (int channel = 0; channel < info.channels; ++channel) {
            planes[channel][i] = std::clamp(planes[channel][i] * gain, -LIMIT, LIMIT);
        }
        ++limited;
    }
}

void MixingStream::Read(Input& input)
{
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                input.waitingSince = Core::GetUpTime();
            }
            const auto frame = input.source.stream->GetData();
            {
                std::lock_guard<std::mutex> lock(mutex);
                input.waitingSince = NOT_WAITING;
            }
            if (!frame) break;
            if (!Take(input, *frame)) return;
        }
        if (input.resampler) Drain(input);
    } catch (const std::exception& error) {
        LOG(ERROR) << input.source.name << ": cannot mix its sound (" << error.what() << "); silence in its place";
    }
    Ended(input);
}

bool MixingStream::Take(Input& input, const IDataAudio& frame)
{
    const AVFrame* samples = frame.GetAVFrame();
    if (!samples || samples->nb_samples < 1 || samples->sample_rate <= 0) return true;
    const bool sameInput = samples->format == input.inputFormat && samples->sample_rate == input.inputRate &&
                           av_channel_layout_compare(&samples->ch_layout, &input.inputLayout) == 0;
    if (input.resampler && !sameInput) {
        // The source changed its format: what the old resampler holds goes first.
        Drain(input);
        swr_free(&input.resampler);
        input.anchored = false;
    }
    if (!input.resampler) {
        AVChannelLayout output;
        av_channel_layout_default(&output, info.channels);
        int result = swr_alloc_set_opts2(&input.resampler, &output, AV_SAMPLE_FMT_FLTP, info.sampleRate,
                                         const_cast<AVChannelLayout*>(&samples->ch_layout),
                                         static_cast<AVSampleFormat>(samples->format),
                                         samples->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&output);
        CheckFFmpeg(result, ("Cannot convert the sound of " + input.source.name).c_str(), {});
        const int channels = samples->ch_layout.nb_channels;
        // Mono goes into every channel at its level; two channels into one as their mean.
        if (channels == 1 || (channels == 2 && info.channels == 1)) {
            std::vector<double> matrix(static_cast<size_t>(info.channels * channels), channels == 1 ? 1.0 : 0.5);
            CheckFFmpeg(swr_set_matrix(input.resampler, matrix.data(), channels),
                        ("Cannot convert the sound of " + input.source.name).c_str(), {});
        }
        CheckFFmpeg(swr_init(input.resampler), ("Cannot convert the sound of " + input.source.name).c_str(), {});
        input.inputFormat = samples->format;
        input.inputRate = samples->sample_rate;
        av_channel_layout_uninit(&input.inputLayout);
        CheckFFmpeg(av_channel_layout_copy(&input.inputLayout, &samples->ch_layout), "Cannot convert sound", {});
    }

    const long long time = frame.GetTime() + input.source.offset;
    if (input.anchored) {
        const long long expected = input.anchorTime + TimeOf(input.followed, input.inputRate);
        if (std::llabs(time - expected) >= FOLLOW_TOLERANCE) {
            // Its stamps say it lies elsewhere than its samples do: it goes on from there.
            VLOG(20) << input.source.name << ": sound at " << time << " us where its samples end at " << expected;
            Drain(input);
            CheckFFmpeg(swr_init(input.resampler), ("Cannot convert the sound of " + input.source.name).c_str(), {});
            input.anchored = false;
        }
    }
    if (!input.anchored) {
        input.anchored = true;
        input.anchorTime = time;
        input.followed = 0;
        input.next = SamplesOf(time, info.sampleRate);
    }

    const int capacity = swr_get_out_samples(input.resampler, samples->nb_samples);
    CheckFFmpeg(capacity, ("Cannot convert the sound of " + input.source.name).c_str(), {});
    if (capacity > input.conversionCapacity) {
        if (input.conversion) av_freep(&input.conversion[0]);
        av_freep(&input.conversion);
        input.conversionCapacity = 0;
        CheckFFmpeg(av_samples_alloc_array_and_samples(&input.conversion, nullptr, info.channels, capacity,
                                                       AV_SAMPLE_FMT_FLTP, 0),
                    "Cannot convert sound", {});
        input.conversionCapacity = capacity;
    }
    const int converted = swr_convert(input.resampler, input.conversion, capacity,
                                      const_cast<const uint8_t**>(samples->extended_data), samples->nb_samples);
    CheckFFmpeg(converted, ("Cannot convert the sound of " + input.source.name).c_str(), {});
    input.followed += samples->nb_samples;
    const long long at = input.next;
    input.next += converted;
    return Put(input, at, 0, converted, frame.IsFiller());
}

void MixingStream::Drain(Input& input)
{
    for (;;) {
        const int capacity = std::max(input.conversionCapacity, 0);
        if (capacity == 0) return;
        const int converted = swr_convert(input.resampler, input.conversion, capacity, nullptr, 0);
        if (converted <= 0) return;
        const long long at = input.next;
        input.next += converted;
        if (!Put(input, at, 0, converted, false)) return;
    }
}

bool MixingStream::Put(Input& input, long long index, int offset, int count, bool filler)
{
    std::unique_lock<std::mutex> lock(mutex);
    // What lies before the mix's position, or over the sound it has given already, goes.
    long long floor = begun ? mixPos : LLONG_MIN;
    if (input.has) floor = std::max(floor, input.end);
    if (index < floor) {
        const long long skip = std::min<long long>(count, floor - index);
        offset += static_cast<int>(skip);
        count -= static_cast<int>(skip);
        index += skip;
    }
    if (count <= 0) return true;
    if (!input.has) {
        input.has = true;
        input.first = input.begin = input.end = index;
    } else if (index > input.end && input.begin == input.end) {
        input.begin = input.end = index;  // a hole with nothing before it to keep
    }
    // Sound that comes after a hole gets silence up to it; then the sound itself.
    long long silence = index - input.end;
    while (silence > 0 || count > 0) {
        ++readersWaiting;
        roomMade.wait(lock, [&] { return terminated.load() || input.end - input.begin < input.capacity; });
        --readersWaiting;
        if (terminated.load()) return false;
        const long long room = input.capacity - (input.end - input.begin);
        const long long run = std::min(room, silence > 0 ? silence : count);
        for (long long done = 0; done < run;) {
            const size_t slot = input.Slot(input.end + done);
            const long long piece = std::min<long long>(run - done, input.capacity - static_cast<long long>(slot));
            for (int channel = 0; channel < info.channels; ++channel) {
                float* into = input.ring[static_cast<size_t>(channel)].data() + slot;
                if (silence > 0) {
                    std::fill(into, into + piece, 0.0f);
                } else {
                    const float* from = reinterpret_cast<const float*>(input.conversion[channel]) + offset + done;
                    std::copy(from, from + piece, into);
                }
            }
            done += piece;
        }
        if (silence > 0) {
            silence -= run;
        } else {
            if (!filler) {
                if (!input.real.empty() && input.real.back().second == input.end) {
                    input.real.back().second += run;
                } else {
                    input.real.emplace_back(input.end, input.end + run);
                }
            }
            offset += static_cast<int>(run);
            count -= static_cast<int>(run);
        }
        input.end += run;
    }
    // The consumer needs every source up to the end of its next frame: sound short of that
    // is no reason to wake it.
    if (consumerWaiting && input.end >= awaited) soundCame.notify_one();
    return true;
}

void MixingStream::Ended(Input& input)
{
    const long long length = input.source.stream->GetDuration();
    std::lock_guard<std::mutex> lock(mutex);
    input.ended = true;
    const long long endTime = input.has ? TimeOf(input.end, info.sampleRate) - input.source.offset : 0;
    input.lost = !terminated.load() && endTime + END_TOLERANCE < length;
    soundCame.notify_one();
    const bool othersGoOn = std::any_of(inputs.begin(), inputs.end(), [](const auto& each) { return !each->ended; });
    if (input.lost && othersGoOn) {
        LOG(WARNING) << input.source.name << ": its sound ended at " << endTime / 1e6
                     << " s, before the recording's end; silence in its place";
    } else {
        VLOG(30) << input.source.name << ": its sound ended at " << endTime / 1e6 << " s";
    }
}

}  // namespace Quolin::Proc
