/*
 * Takes frames from a PipeWire stream and hands them to a reader one Read at a time. Open picks a
 * node, or has the desktop portal grant a screen, and starts the stream, whose callbacks store
 * frames and the stream's end under mutex and wake the reader through changed. The first Read
 * waits for a frame and then settles the mode from the negotiated format. Sound, and pictures with
 * a rate of their own, are read from the ring in order; pictures without one are sampled, the
 * newest going out at each slot of a frame grid.
 */
#include "backend/PipeWireCapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glog/logging.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "backend/PipeWireCatalog.h"
#include "platform/foundation/UpTime.h"
#include "platform/linux/pipewire/PipeWireContext.h"
#include "platform/linux/portal/ScreenCastPortal.h"

namespace Quolin::Backend {

using ErrorType = Grabix::ICaptureSessionObserver::ErrorType;
using Linux::PipeWireStream;

namespace {

// Pictures a reader may fall behind by before the oldest go, as a camera's driver buffers.
constexpr size_t VIDEO_RING = 8;
// Sound: about five seconds at PipeWire's usual quantum of 1024 samples at 48 kHz.
constexpr size_t AUDIO_RING = 256;
// Pictures per second where neither the settings nor the stream give a rate.
constexpr int DEFAULT_SAMPLING_RATE = 30;
// How long each answer of the portal may take: the user may be choosing what to share.
constexpr std::chrono::seconds PORTAL_TIMEOUT(30);

// Where the portal's grant is kept between recordings.
std::string GrantPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string directory;
    // A relative path is ignored and HOME is tried instead. With no absolute path in either, the
    // result is empty: LoadGrant then finds nothing and SaveGrant keeps nothing, so the portal
    // asks each time.
    if (state && *state == '/') {
        directory = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') return "";
        directory = std::string(home) + "/.local/state";
    }
    return directory + "/CaptureUtil/portal-screen.token";
}

// The token that restores the last grant, or "" when none was kept.
std::string LoadGrant()
{
    const std::string path = GrantPath();
    if (path.empty()) return "";
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open, which counts as no grant.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (got <= 0) return "";
    std::string token(buffer, static_cast<size_t>(got));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

// Keeps token for the next recording: readable by the user alone, replaced whole.
void SaveGrant(const std::string& token)
{
    const std::string path = GrantPath();
    if (path.empty()) return;
    const std::string directory = path.substr(0, path.rfind('/'));
    const std::string parent = directory.substr(0, directory.rfind('/'));
    // The state folder may not exist yet on a fresh account.
    mkdir(parent.c_str(), 0700);
    // Errors of both calls are let pass: the folder usually exists already, and if it could not be
    // made, the open below fails.
    mkdir(directory.c_str(), 0700);
    // Written beside the final file, so that the rename stays within one file system and a reader
    // sees either the old token or the new one whole. The process id keeps two recorders from
    // writing into the same temporary file.
    const std::string temporary = path + "." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool kept = fd >= 0;
    if (kept) {
        kept = write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
        // close stands first so that it runs even after a failed write; the other way round the
        // descriptor would leak.
        kept = close(fd) == 0 && kept;
        kept = kept && rename(temporary.c_str(), path.c_str()) == 0;
        if (!kept) unlink(temporary.c_str());
    }
    // A grant that cannot be kept does not stop the recording.
    if (!kept) {
        VLOG(1) << Catalog::PORTAL_SCREEN_ID << ": cannot keep the screen cast's grant in " << directory << ": "
                << std::strerror(errno) << "; the next recording asks again";
    }
}

// Pictures have a pixel format and sound a sample format: with neither set, the two sides have not
// agreed on anything.
bool Negotiated(const Linux::PipeWireFormat& format)
{
    return format.pixelFormat != AV_PIX_FMT_NONE || format.sampleFormat != AV_SAMPLE_FMT_NONE;
}

}  // namespace

PipeWireCapture::PipeWireCapture(const Device& device, Core::Rational frameRate)
    : id(device.GetId()),
      address(device.Address()),
      portal(device.GetImplName() == ImplName::PORTAL),
      media(device.GetKind() == Grabix::DeviceKind::Video ? Linux::PipeWireMedia::Video : Linux::PipeWireMedia::Audio),
      requestedRate(frameRate)
{
    // The slots' frames are allocated once and then reused: Push puts a reference in, and reading
    // or dropping takes it out.
    ring.resize(media == Linux::PipeWireMedia::Video ? VIDEO_RING : AUDIO_RING);
    for (Slot& slot : ring) {
        slot.frame = av_frame_alloc();
        if (!slot.frame) throw std::bad_alloc();
    }
    newest = av_frame_alloc();
    if (!newest) throw std::bad_alloc();
}

PipeWireCapture::~PipeWireCapture()
{
    // No callback after this; the portal's session closes after its stream.
    stream.reset();
    screenCast.reset();
    if (dropped > 0) {
        LOG(WARNING) << id << ": " << dropped << " frames dropped: read too late";
    }
    // sampling is set whenever this count is above zero, as ReadSampled counts misses only after
    // it has made the grid.
    if (slotsMissed > 0) {
        LOG(WARNING) << id << ": " << slotsMissed << " of " << sampling->Count() << " pictures skipped: read too late";
    }
    for (Slot& slot : ring) av_frame_free(&slot.frame);
    av_frame_free(&newest);
}

void PipeWireCapture::Open()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An Interrupt that came before Open still counts, so that a stop asked for early is not
        // lost.
        if (interrupted) throw DeviceError(ErrorType::ERROR_UNKNOWN, id + ": stopped while opening");
    }
    if (portal) {
        OpenPortal();
    } else {
        OpenNode();
    }
}

void PipeWireCapture::OpenNode()
{
    std::vector<Linux::PipeWireNode> nodes;
    try {
        // This connection lasts just for the listing; the stream below makes its own.
        nodes = Linux::PipeWireRegistry(nullptr).Nodes();
    } catch (const Linux::PipeWireError& error) {
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": no PipeWire daemon (" + error.what() + ")");
    }
    std::string problem;
    const std::optional<Catalog::PipeWireChoice> choice = Catalog::ChoosePipeWireNode(nodes, address, problem);
    if (!choice) throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, problem);
    Linux::PipeWireStreamOptions options;
    options.captureSinkMonitor = choice->sinkMonitor;
    try {
        // Chosen by serial because PipeWire reuses ids but not serials: if the node went away
        // after the listing, a newer one cannot be taken for it.
        stream = std::make_unique<PipeWireStream>(media, Linux::PipeWireTarget::Serial(choice->node.serial),
                                                  static_cast<Observer*>(this), options);
    } catch (const Linux::PipeWireError& error) {
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": " + error.what());
    }
}

void PipeWireCapture::OpenPortal()
{
    Linux::ScreenCastPortal::Options options;
    options.restoreToken = LoadGrant();
    options.timeout = PORTAL_TIMEOUT;
    int fd = -1;
    try {
        {
            // Made under the lock, so that Interrupt reaches its waits.
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the same lock that makes screenCast: an Interrupt either has set the
            // flag by now, or comes later and finds the portal object to interrupt.
            if (interrupted) throw DeviceError(ErrorType::ERROR_UNKNOWN, id + ": stopped while opening");
            screenCast = std::make_unique<Linux::ScreenCastPortal>(options);
        }
        VLOG(30) << id << ": asking the desktop portal for the screen";
        // Runs without the lock, as it may wait for the user's choice and Interrupt needs the
        // mutex to end that wait.
        screenCast->Start();
        // Saved anew after each grant, since a portal may replace the token when it is used.
        if (!screenCast->RestoreToken().empty()) SaveGrant(screenCast->RestoreToken());
        fd = screenCast->OpenPipeWireRemote();
    } catch (const Linux::PortalError& error) {
        // A stop is reported as ERROR_UNKNOWN, so that it does not pass for a failure of the
        // device.
        if (error.GetReason() == Linux::PortalError::Reason::Interrupted) {
            throw DeviceError(ErrorType::ERROR_UNKNOWN, id + ": stopped while opening");
        }
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": " + error.what());
    }
    {
        // The user may have taken long to choose.
        std::lock_guard<std::mutex> lock(mutex);
        if (interrupted) {
            // No stream has been given the descriptor yet, so it has to be closed here.
            close(fd);
            throw DeviceError(ErrorType::ERROR_UNKNOWN, id + ": stopped while opening");
        }
    }
    try {
        stream = std::make_unique<PipeWireStream>(media, Linux::PipeWireTarget::Remote(fd, screenCast->Stream().nodeId),
                                                  static_cast<Observer*>(this));
    } catch (const Linux::PipeWireError& error) {
        throw DeviceError(ErrorType::ERROR_DEVICE_FAILED, id + ": " + error.what());
    }
}

void PipeWireCapture::Interrupt()
{
    // Setting the flag under the mutex keeps the notification from falling between a waiting
    // Read's look at it and its sleep.
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    // The portal may be waiting for the user, or for a portal that hangs.
    if (screenCast) screenCast->Interrupt();
    changed.notify_all();
}

void PipeWireCapture::OnFrame(const AVFrame& frame, long long time)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Until the first Read settles the mode, a picture goes both to newest and into the ring, so
    // that either way of reading finds it. After that just the one in use is filled. Both hold
    // references to the frame's data, not copies.
    if (media == Linux::PipeWireMedia::Video && mode != Mode::Queued) {
        av_frame_unref(newest);
        if (av_frame_ref(newest, &frame) < 0) return;
        newestTime = time;
    }
    if (mode != Mode::Sampled) Push(frame, time);
    changed.notify_all();
}

void PipeWireCapture::Push(const AVFrame& frame, long long time)
{
    // Called with mutex held. With 8 slots full from slot 0, slot 0 is emptied, slot 1 becomes the
    // oldest and is marked as following a loss, and the new frame goes into slot (1 + 7) % 8 = 0.
    if (ringFill == ring.size()) {
        // The oldest goes: what follows it comes after a gap.
        Slot& oldest = ring[ringStart];
        av_frame_unref(oldest.frame);
        ringStart = (ringStart + 1) % ring.size();
        --ringFill;
        ++dropped;
        ring[ringStart].afterLoss = true;
    }
    Slot& slot = ring[(ringStart + ringFill) % ring.size()];
    if (av_frame_ref(slot.frame, &frame) < 0) {
        ++dropped;
        return;
    }
    slot.time = time;
    // The slot is reused, and its last frame may have left the mark set.
    slot.afterLoss = false;
    ++ringFill;
}

// Needs mutex held. What is let go here is not counted as dropped, as the reader did not fall
// behind.
void PipeWireCapture::ClearRing()
{
    for (; ringFill > 0; --ringFill) {
        av_frame_unref(ring[ringStart].frame);
        ringStart = (ringStart + 1) % ring.size();
    }
}

void PipeWireCapture::OnStateChanged(PipeWireStream::State state, const std::string& message)
{
    // The other states do not end the capture, so a waiting Read is not woken for them.
    if (state != PipeWireStream::State::NodeGone && state != PipeWireStream::State::Error) return;
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    if (state == PipeWireStream::State::NodeGone) {
        endType = ErrorType::ERROR_DEVICE_LOST;
        endMessage = id + ": the device went away: " + message;
    } else {
        endType = ErrorType::ERROR_DEVICE_FAILED;
        endMessage = id + ": " + message;
    }
    changed.notify_all();
}

std::optional<DeviceError> PipeWireCapture::Ended() const
{
    // Needs mutex held. While the ring is in use, Read asks for this only once it is empty, so
    // frames that came before the end are still handed out first.
    if (!ended) return std::nullopt;
    return DeviceError(endType, endMessage);
}

PipeWireCapture::Result PipeWireCapture::Read(AVFrame* frame, Piece& piece,
                                              std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (mode == Mode::Unknown) {
        // The end of the stream wakes this wait too, so that a failure is reported at once and not
        // at the deadline.
        changed.wait_until(lock, deadline, [this] { return interrupted || ended || ringFill > 0; });
        if (interrupted) return Result::Interrupted;
        if (ringFill == 0) {
            if (const auto failure = Ended()) throw *failure;
            lock.unlock();
            // A link that never formed: the session manager found no format both sides take.
            const Linux::PipeWireFormat format = stream->Format();
            if (!Negotiated(format)) {
                throw DeviceError(ErrorType::ERROR_DEVICE_FAILED,
                                  id + ": the PipeWire node '" + stream->Node().name +
                                      "' was not linked: it offers no format we can read");
            }
            // A compositor that casts only damage has none to send for a desktop that stood
            // still since its last cast; nothing here can ask it for a picture.
            if (media == Linux::PipeWireMedia::Video && format.framerate.num == 0) {
                throw DeviceError(ErrorType::ERROR_DEVICE_FAILED,
                                  id + ": the screen cast sent no first picture: it sends one when the screen "
                                       "changes, and nothing on it changed since it was last cast");
            }
            return Result::TimedOut;
        }
        // The format is known once a frame has come. Asked without the lock, which the
        // PipeWire thread takes inside its own.
        lock.unlock();
        const Linux::PipeWireFormat format = stream->Format();
        lock.lock();
        // A stream without a fixed rate negotiates 0/1, which makes this false.
        const bool ownRate = format.framerate.num > 0 && format.framerate.den > 0;
        if (media == Linux::PipeWireMedia::Video) {
            // The rate asked for wins over the stream's, but does not decide the mode: with 25
            // asked for and a stream of 30/1, frameRate is 25 and the pictures are still queued as
            // they come.
            if (requestedRate > 0) {
                frameRate = requestedRate;
            } else if (ownRate) {
                frameRate = Core::Rational(format.framerate.num, format.framerate.den);
            } else {
                frameRate = Core::Rational(DEFAULT_SAMPLING_RATE);
            }
        }
        mode = media == Linux::PipeWireMedia::Video && !ownRate ? Mode::Sampled : Mode::Queued;
        // OnFrame no longer fills newest in this mode, so its reference would hold an old
        // picture's data for the rest of the recording.
        if (mode == Mode::Queued) av_frame_unref(newest);
        if (mode == Mode::Sampled) {
            VLOG(30) << id << ": pictures only when it changes; sampled at " << frameRate << " fps";
        }
    }
    return mode == Mode::Sampled ? ReadSampled(lock, frame, piece, deadline) : ReadQueued(lock, frame, piece, deadline);
}

PipeWireCapture::Result PipeWireCapture::ReadQueued(std::unique_lock<std::mutex>& lock, AVFrame* frame, Piece& piece,
                                                    std::chrono::steady_clock::time_point deadline)
{
    changed.wait_until(lock, deadline, [this] { return interrupted || ended || ringFill > 0; });
    // A stop comes before frames still waiting in the ring: those are not read out first.
    if (interrupted) return Result::Interrupted;
    if (ringFill == 0) {
        if (const auto failure = Ended()) throw *failure;
        return Result::TimedOut;
    }
    Slot& oldest = ring[ringStart];
    // Hands the reference over and leaves the slot's frame empty for Push. The caller's frame must
    // come in empty, as the move overwrites it without releasing what it held.
    av_frame_move_ref(frame, oldest.frame);
    piece.taken = oldest.time;
    piece.afterLoss = oldest.afterLoss;
    ringStart = (ringStart + 1) % ring.size();
    --ringFill;
    return Result::Frame;
}

PipeWireCapture::Result PipeWireCapture::ReadSampled(std::unique_lock<std::mutex>& lock, AVFrame* frame, Piece& piece,
                                                     std::chrono::steady_clock::time_point deadline)
{
    // Only the newest picture counts; what queued before the mode was known is let go.
    ClearRing();
    piece.late = false;
    PictureGrid::Slot slot;
    // The first picture starts the grid at its own time and goes out at once. The deadline matters
    // just here: later calls wait for a slot, which comes due whether or not the screen changes.
    if (!sampling) {
        changed.wait_until(lock, deadline, [this] { return interrupted || ended || newest->buf[0]; });
        if (interrupted) return Result::Interrupted;
        if (!newest->buf[0]) {
            if (const auto failure = Ended()) throw *failure;
            return Result::TimedOut;
        }
        sampling.emplace(frameRate);
        sampling->Start(newestTime);
        slot = sampling->NextGenerated();
    } else {
        slot = sampling->NextGenerated();
        const long long now = Core::GetUpTime();
        // Held up for several periods (a starved machine): each slot passed goes out at once,
        // to be reported skipped, as a camera whose buffers filled drops its pictures.
        piece.late = PictureGrid::TooLate(slot, now);
        if (piece.late) {
            ++slotsMissed;
        } else {
            // Turns the slot's up-time into the steady clock that the wait uses: a slot at
            // 1,033,333 with now at 1,020,000 is due in 13,333 microseconds.
            const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(slot.time - now);
            // A new picture also notifies, but does not end this wait: it replaces newest, and the
            // latest one by the time the slot is due goes out.
            changed.wait_until(lock, due, [this] { return interrupted || ended; });
            if (interrupted) {
                // The slot was taken from the grid above, but no picture goes out for it.
                sampling->Withdraw();
                return Result::Interrupted;
            }
            if (const auto failure = Ended()) throw *failure;
        }
    }
    // Adds a reference and leaves newest in place, so a screen that stands still for a second at
    // 30 fps gives the same picture 30 times.
    if (av_frame_ref(frame, newest) < 0) throw std::bad_alloc();
    // Stamped with the slot's time, not the time the picture came, so that repeats of one picture
    // still advance along the grid.
    piece.taken = slot.time;
    piece.afterLoss = false;
    return Result::Frame;
}

}  // namespace Quolin::Backend
