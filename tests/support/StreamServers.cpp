/*
 * Starts the far ends that streaming tests talk to and takes them down again. The SRT receiver and
 * the RTMP server are child processes, steered with signals and then waited for; the relay is a
 * thread in the test's own process that moves bytes between two sockets. Order matters at both
 * ends of a life: nginx gets its config before it starts and counts as running only once its port
 * accepts, and the relay's listener and stop pipe exist before its thread and are closed after it.
 */
#include "tests/support/StreamServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Quolin::Test {

namespace {

// Port 0 makes bind let the kernel choose a port, which getsockname then reads back.
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

const char* const NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

}  // namespace

// The socket is closed before the number is returned so that the caller's server can bind the
// port. Nothing reserves it from then on, so it should be used soon.
int FreePort(int socketType)
{
    const int fd = socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

SrtReceiver::SrtReceiver(const std::string& url, const std::string& file)
    : process(std::make_unique<ChildProcess>(std::vector<std::string>{
          "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y", "-copyts", "-i", url, "-map", "0",
          "-c", "copy", "-f", "mpegts", file}))
{
}

SrtReceiver::~SrtReceiver() = default;

// Waits after signalling, for up to ten seconds, so that a test does not go on to read the file
// while ffmpeg is still finishing it.
void SrtReceiver::Stop(int signal)
{
    process->Signal(signal);
    process->Wait(std::chrono::seconds(10));
}

bool SrtReceiver::WaitForEnd(std::chrono::seconds timeout)
{
    const int status = process->Wait(timeout);
    // Tells an exit from a death by signal, which is how a kill after the timeout shows. The exit
    // code itself is not looked at, so an ffmpeg that ends with an error also gives true.
    return WIFEXITED(status);
}

// A missing module, a failed launch and a port that does not open in time do not throw: they leave
// running false and the reason in problem, so a test has to look at Running() before it uses the
// server.
RtmpServer::RtmpServer(const std::string& directory, int port)
    : directory(directory), port(port > 0 ? port : FreePort(SOCK_STREAM))
{
    if (!std::filesystem::exists(NGINX_MODULE)) {
        problem = std::string("no ") + NGINX_MODULE + " (libnginx-mod-rtmp)";
        return;
    }
    std::filesystem::create_directories(directory + "/recordings");
    const std::string config = directory + "/nginx.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx reads it. With daemon and master_process off, nginx stays the one process
    // started below, so signals sent to it reach the server itself. The port is this->port because
    // the parameter hides the member and may be 0.
    std::ofstream(config) << "load_module " << NGINX_MODULE << ";\n"
                          << "daemon off;\nmaster_process off;\n"
                          << "pid " << directory << "/nginx.pid;\n"
                          << "error_log " << directory << "/error.log info;\n"
                          << "events { worker_connections 64; }\n"
                          << "rtmp {\n  server {\n    listen 127.0.0.1:" << this->port << ";\n"
                          << "    application live {\n      live on;\n      record all;\n"
                          << "      record_path " << directory << "/recordings;\n"
                          << "      record_unique on;\n    }\n  }\n}\n";
    try {
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"nginx", "-p", directory, "-c", config, "-e", directory + "/error.log"});
    } catch (const std::exception& error) {
        problem = error.what();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries a connection about every 20 ms, since a started process is not yet a listening one.
    while (!(running = Accepts(this->port)) && std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
    }
    if (!running) problem = "nginx does not listen on port " + std::to_string(this->port) + ": " + process->Err();
}

RtmpServer::~RtmpServer()
{
    if (process) {
        // A server paused with SIGSTOP through Signal() would not act on SIGTERM until it is
        // continued.
        process->Signal(SIGCONT);
        process->Signal(SIGTERM);
        process->Wait(std::chrono::seconds(10));
    }
}

std::string RtmpServer::Url(const std::string& key) const
{
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + key;
}

std::vector<std::string> RtmpServer::Recordings() const
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory + "/recordings")) {
        files.push_back(entry.path().string());
    }
    // KEY-SECONDS.flv: by name is by time, within a test's few seconds.
    std::sort(files.begin(), files.end());
    return files;
}

void RtmpServer::Kill()
{
    if (process) {
        // SIGKILL also ends a stopped process, so no SIGCONT is needed here.
        process->Signal(SIGKILL);
        process->Wait(std::chrono::seconds(10));
    }
    running = false;
}

void RtmpServer::Signal(int signal)
{
    if (process) process->Signal(signal);
}

ThrottledRelay::ThrottledRelay(int target, long long bytesPerSecond, std::chrono::milliseconds throttledFor)
    : target(target), bytesPerSecond(bytesPerSecond), throttledFor(throttledFor)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the relay");
    }
    port = ntohs(address.sin_port);
    // Started last, because Run reads the listener and the stop pipe at once.
    thread = std::thread(&ThrottledRelay::Run, this);
}

ThrottledRelay::~ThrottledRelay()
{
    // The byte is never read, so the pipe stays readable: it ends the loop in Relay first and then
    // the one in Run.
    if (write(stopPipe[1], "x", 1) != 1) {
    }
    thread.join();
    // Closed only after the join, as the thread polls these descriptors until it returns.
    for (int fd : {listener, stopPipe[0], stopPipe[1]}) close(fd);
}

// Serves one connection at a time; a second client waits in the listen queue until Relay returns
// for the first.
void ThrottledRelay::Run()
{
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A small window, so that the sender feels the slow link soon.
        const int window = 64 << 10;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        Relay(client);
        close(client);
    }
}

void ThrottledRelay::Relay(int client)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(target);
    if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(server);
        return;
    }
    // A tenth of a second's worth: 100000 bytes per second gives 10000. The floor of 1 matters for
    // rates below 10, whose bucket could otherwise never hold a whole token and would let nothing
    // through.
    const long long depth = std::max(bytesPerSecond / 10, 1LL);
    double tokens = static_cast<double>(depth);
    auto last = std::chrono::steady_clock::now();
    // Counted from this connection's start, so each new connection is throttled afresh.
    const auto freeFrom = last + throttledFor;
    std::vector<char> buffer(64 << 10);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // One token is one byte. At 100000 bytes per second, 20 ms add 2000 tokens, up to the
        // depth of 10000. Once throttling is over, the bucket is refilled to the buffer's size
        // each round, so it no longer holds anything back.
        tokens = now >= freeFrom ? static_cast<double>(buffer.size())
                                 : std::min(static_cast<double>(depth),
                                            tokens + std::chrono::duration<double>(now - last).count() *
                                                         static_cast<double>(bytesPerSecond));
        last = now;
        const bool mayRead = tokens >= 1;
        // Without a token the client is not polled for input, and the 10 ms timeout brings the
        // loop round to refill. The unread bytes meanwhile fill the receive window, which is what
        // slows the sender. With tokens in hand there is nothing to time, so poll waits for an
        // event.
        pollfd fds[3] = {{client, static_cast<short>(mayRead ? POLLIN : 0), 0}, {server, POLLIN, 0},
                         {stopPipe[0], POLLIN, 0}};
        if (poll(fds, 3, mayRead ? -1 : 10) < 0) continue;
        if (fds[2].revents) break;
        if (fds[1].revents) {
            const ssize_t count = read(server, buffer.data(), buffer.size());
            if (count <= 0 || write(client, buffer.data(), static_cast<size_t>(count)) != count) break;
        }
        if (mayRead && fds[0].revents) {
            // Rounded down to whole bytes, so 1.7 tokens allow 1. Only the bytes really read are
            // charged, which keeps tokens from going negative.
            const size_t allowed = std::min(buffer.size(), static_cast<size_t>(tokens));
            const ssize_t count = read(client, buffer.data(), allowed);
            if (count <= 0) break;
            tokens -= static_cast<double>(count);
            // A write may take only part of the data, so the rest is offered again; bytes already
            // read from the client would otherwise be lost from the stream.
            for (ssize_t done = 0; done < count;) {
                const ssize_t written = write(server, buffer.data() + done, static_cast<size_t>(count - done));
                if (written <= 0) {
                    close(server);
                    return;
                }
                done += written;
            }
        }
    }
    close(server);
}

}  // namespace Quolin::Test
