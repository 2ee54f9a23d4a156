#pragma once
// Media servers for the network tests, on loopback only, each on a port of its own that the
// kernel gave free: an SRT receiver (FFmpeg's tool writing what it receives into a file), an
// RTMP server (nginx with its RTMP module, recording each published stream into FLV), and a
// TCP relay that passes on no more than a given rate, as a slow link does.
//
//   SrtReceiver receiver("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", dir.File("in.ts"));
//   RtmpServer server(dir.File("rtmp"));            // rtmp://127.0.0.1:<server.Port()>/live/KEY
//   ThrottledRelay relay(server.Port(), 100000);    // 100 kB/s towards the server
//
// Threads: one test thread; the relay forwards on a thread of its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/support/Processes.h"

namespace Quolin::Test {

// A port on 127.0.0.1 that nothing uses now, for SOCK_STREAM or SOCK_DGRAM.
int FreePort(int socketType);

// FFmpeg's tool receiving an SRT stream (as listener or caller, as url says) and copying it
// into file, MPEG-TS with the sender's own times. It ends when the sender hangs up.
class SrtReceiver {
public:
    SrtReceiver(const std::string& url, const std::string& file);
    ~SrtReceiver();
    // Ends it with signal (SIGTERM: it says goodbye to the sender; SIGKILL: it does not).
    void Stop(int signal);
    // Waits for it to end on its own; false when it had to be killed after timeout.
    bool WaitForEnd(std::chrono::seconds timeout);
    std::string Err() const { return process ? process->Err() : ""; }

private:
    std::unique_ptr<ChildProcess> process;
};

// nginx with the RTMP module, live application "live", recording every stream published to
// it into recordings/KEY-TIME.flv (one file for each publishing). Its own config, pid and
// logs in a folder of its own; a single process, stopped with the object.
class RtmpServer {
public:
    explicit RtmpServer(const std::string& directory, int port = 0);
    ~RtmpServer();
    bool Running() const { return running; }
    const std::string& Problem() const { return problem; }
    int Port() const { return port; }
    // rtmp://127.0.0.1:PORT/live/key
    std::string Url(const std::string& key) const;
    // The recordings made so far, oldest first.
    std::vector<std::string> Recordings() const;
    // Ends the server at once, as a crash does.
    void Kill();
    void Signal(int signal);

private:
    std::string directory;
    int port;
    std::unique_ptr<ChildProcess> process;
    bool running = false;
    std::string problem;
};

// Accepts connections on a port of its own and relays each to target (on 127.0.0.1),
// passing on at most bytesPerSecond towards it (a token bucket a tenth of a second deep) for
// the first throttledFor of each connection, freely after that; what comes back passes freely.
class ThrottledRelay {
public:
    ThrottledRelay(int target, long long bytesPerSecond,
                   std::chrono::milliseconds throttledFor = std::chrono::hours(24));
    ~ThrottledRelay();
    int Port() const { return port; }

private:
    void Run();
    void Relay(int client);

    const int target;
    const long long bytesPerSecond;
    const std::chrono::milliseconds throttledFor;
    int listener = -1;
    int port = 0;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

}  // namespace Quolin::Test
