#include "backend/PulseCapture.h"

#include <algorithm>
#include <new>

#include <glog/logging.h>
#include <pulse/pulseaudio.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "platform/foundation/UpTime.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;

namespace {

constexpr size_t BYTES_PER_SAMPLE = sizeof(int16_t) * PulseCapture::CHANNELS;
constexpr size_t FRAME_BYTES = PulseCapture::FRAME_SAMPLES * BYTES_PER_SAMPLE;
// What the server may send ahead of the reader before the oldest is dropped.
constexpr size_t RING_BYTES = 2 * PulseCapture::SAMPLE_RATE * BYTES_PER_SAMPLE;

long long SamplesToMicros(long long samples)
{
    return samples * 1000000 / PulseCapture::SAMPLE_RATE;
}

}  // namespace

PulseCapture::PulseCapture(std::string id, std::string source)
    : id(std::move(id)), source(std::move(source)), ring(RING_BYTES, BYTES_PER_SAMPLE)
{
    pool = av_buffer_pool_init(FRAME_BYTES, nullptr);
    if (!pool) throw std::bad_alloc();
}

PulseCapture::~PulseCapture()
{
    // No callback runs after this; the connection's thread goes with the connection.
    Disconnect();
    // Frames handed out keep their buffers; the pool goes with the last of them.
    av_buffer_pool_uninit(&pool);
}

void PulseCapture::Disconnect()
{
    Linux::PulseConnection::Lock lock(connection);
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    connection.Disconnect();
}

template <class Done>
void PulseCapture::WaitFor(Done done, std::chrono::steady_clock::time_point deadline, const char* what)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, deadline, [&] { return interrupted || phase == Phase::Failed || done(); });
    if (interrupted) throw DeviceError(ErrorType::ERROR_UNKNOWN, id + ": stopped while opening");
    if (phase == Phase::Failed) throw DeviceError(failureType, id + ": " + failure);
    if (!done()) throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": cannot open: " + what);
}

void PulseCapture::Open(std::chrono::steady_clock::time_point deadline)
{
    {
        Linux::PulseConnection::Lock lock(connection);
        connection.Connect();
    }
    WaitFor([this] { return contextReady; }, deadline, "the sound server does not answer");

    {
        Linux::PulseConnection::Lock lock(connection);
        pa_context* context = connection.Context();
        // The server may have gone since it answered.
        if (!context) throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": cannot open: " + connection.ErrorText());
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, SAMPLE_RATE, CHANNELS};
        stream = pa_stream_new(context, "capture", &sampleFormat, nullptr);
        if (!stream) throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": cannot open: " + connection.ErrorText());
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* self) { static_cast<PulseCapture*>(self)->OnStreamState(); }, this);
        pa_stream_set_read_callback(
            stream, [](pa_stream*, size_t, void* self) { static_cast<PulseCapture*>(self)->OnReadable(); }, this);
        auto lost = [](pa_stream*, void* self) {
            auto* capture = static_cast<PulseCapture*>(self);
            std::lock_guard<std::mutex> guard(capture->mutex);
            capture->lossPending = true;
        };
        // The server dropped what it could not send; a suspended source records nothing
        // until it resumes. Either way the next sample is not the one after the last.
        pa_stream_set_overflow_callback(stream, lost, this);
        pa_stream_set_suspended_callback(stream, lost, this);
        // Fragments of one frame: the server's default is about two seconds of sound.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = FRAME_BYTES;
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream, source.c_str(), &attributes, flags) < 0) {
            throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": cannot open: " + connection.ErrorText());
        }
    }
    WaitFor([this] { return phase == Phase::Recording; }, deadline, "the sound server does not answer");
}

void PulseCapture::OnConnected(pa_context*)
{
    std::lock_guard<std::mutex> lock(mutex);
    contextReady = true;
    changed.notify_all();
}

void PulseCapture::OnDisconnected(const std::string& why)
{
    Fail("the sound server went away", why);
}

void PulseCapture::OnStreamState()
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY: {
        std::lock_guard<std::mutex> lock(mutex);
        if (phase == Phase::Connecting) phase = Phase::Recording;
        changed.notify_all();
        break;
    }
    case PA_STREAM_FAILED:
        // With the server still there, a recording stream fails when its source goes: it
        // may not move to another.
        Fail("its source is gone", connection.ErrorText());
        break;
    default:
        break;
    }
}

void PulseCapture::Fail(const char* loss, const std::string& error)
{
    bool recording;
    {
        std::lock_guard<std::mutex> lock(mutex);
        recording = phase == Phase::Recording;
    }
    if (recording) {
        Fail(ErrorType::ERROR_DEVICE_LOST, std::string("the device went away: ") + loss + " (" + error + ")");
    } else {
        Fail(ErrorType::ERROR_DEVICE_FAILED, "cannot open: " + error);
    }
}

void PulseCapture::Fail(ErrorType type, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (phase == Phase::Failed) return;
    phase = Phase::Failed;
    failureType = type;
    failure = reason;
    changed.notify_all();
}

void PulseCapture::OnReadable()
{
    long long continuation;
    {
        std::lock_guard<std::mutex> lock(mutex);
        continuation = anchorTime == Grabix::Constant::NO_VALUE
                           ? Grabix::Constant::NO_VALUE
                           : anchorTime + SamplesToMicros(ring.Written() - anchorPosition);
    }
    const long long firstTime = FirstUnreadTime(continuation);
    bool first = true;
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) {
            Fail(ErrorType::ERROR_DEVICE_FAILED, "cannot read: " + connection.ErrorText());
            return;
        }
        if (bytes == 0) break;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (first) {
                anchorPosition = ring.Written();
                anchorTime = firstTime;
                first = false;
            }
            // The reader is that far behind when the oldest makes room.
            if (ring.Append(data, bytes) > 0) lossPending = true;
            changed.notify_all();
        }
        pa_stream_drop(stream);
    }
}

long long PulseCapture::FirstUnreadTime(long long continuation) const
{
    timeval wall;
    pa_gettimeofday(&wall);
    return FirstUnreadTime(pa_stream_get_timing_info(stream), Core::GetUpTime(), static_cast<long long>(pa_timeval_load(&wall)),
                           static_cast<long long>(pa_stream_readable_size(stream) / BYTES_PER_SAMPLE), continuation);
}

long long PulseCapture::FirstUnreadTime(const pa_timing_info* timing, long long now, long long wallNow, long long waiting,
                                        long long continuation)
{
    // What waits was recorded before now, at least: its last sample had been when it came.
    const long long arrived = now - SamplesToMicros(waiting);
    // A word given before the server wrote anything says nothing of when it began to: a
    // source that was idle may take a while to start.
    if (!timing || timing->write_index_corrupt || timing->read_index_corrupt || timing->write_index <= 0) return arrived;
    // The server's last word on timing: when it was current, the sample at write_index had
    // just been recorded source_usec ago. Samples count on from there. (pa_stream_get_latency
    // would interpolate from it, but clamps to the read index, losing what is buffered.)
    const long long snapshot = now - (wallNow - static_cast<long long>(pa_timeval_load(&timing->timestamp)));
    const long long told = snapshot - static_cast<long long>(timing->source_usec) +
                           SamplesToMicros((timing->read_index - timing->write_index) / static_cast<long long>(BYTES_PER_SAMPLE));
    if (continuation == Grabix::Constant::NO_VALUE) return told;
    // The word may put the sound earlier than the samples counted since the last one (the
    // server knows of a delay), and later where samples were lost; but no later than they had
    // come. The server measures the source's latency and reads the stream's write index at
    // different moments: while it catches up after a stall, the index lags what the latency
    // counts, and the word puts the sound later than it was by up to the stall. The time line
    // would then run ahead of the clock, and the sound after it be dropped as late until the
    // clock caught up. (A monitor's word is a little ahead of the arrival all along, the sink
    // playing what it rendered a moment later: the count keeps it.)
    return std::min(told, std::max(continuation, arrived));
}

PulseCapture::Result PulseCapture::Read(AVFrame* frame, Piece& piece, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [this] { return interrupted || ring.Fill() >= FRAME_BYTES || phase == Phase::Failed; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        changed.wait(lock, ready);
    } else {
        changed.wait_until(lock, deadline, ready);
    }
    if (interrupted) return Result::Interrupted;
    // After a failure what is left is delivered first, a last short frame included.
    const size_t bytes = ring.Fill() >= FRAME_BYTES ? FRAME_BYTES : phase == Phase::Failed ? ring.Fill() : 0;
    if (bytes == 0) {
        if (phase == Phase::Failed) throw DeviceError(failureType, id + ": " + failure);
        return Result::TimedOut;
    }
    av_frame_unref(frame);
    frame->buf[0] = av_buffer_pool_get(pool);
    if (!frame->buf[0]) throw std::bad_alloc();
    frame->data[0] = frame->buf[0]->data;
    frame->extended_data = frame->data;
    frame->linesize[0] = static_cast<int>(bytes);
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = SAMPLE_RATE;
    av_channel_layout_default(&frame->ch_layout, CHANNELS);
    frame->nb_samples = static_cast<int>(bytes / BYTES_PER_SAMPLE);
    piece.captured = anchorTime + SamplesToMicros(ring.Taken() - anchorPosition);
    ring.Take(frame->data[0], bytes);
    piece.afterLoss = lossPending;
    lossPending = false;
    return Result::Frame;
}

void PulseCapture::Interrupt()
{
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    changed.notify_all();
}

}  // namespace Quolin::Backend
