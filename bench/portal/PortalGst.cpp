// portal-gst: opens the screen through the desktop portal's ScreenCast, as capture-record does,
// and runs a GStreamer pipeline on the PipeWire stream it hands over, for a comparison on the
// same stream. The portal's session lasts as long as the pipeline runs.
//
//   portal-gst PROGRAM ARGS...   # {fd} and {node} in ARGS become the remote and its node
//
// PROGRAM is run as a child (for example `/usr/bin/time -v gst-launch-1.0 pipewiresrc
// fd={fd} path={node} ! ...`); its exit status is portal-gst's.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/linux/portal/ScreenCastPortal.h"

extern char** environ;

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: portal-gst PROGRAM ARGS... ({fd} and {node} are replaced)\n";
        return 2;
    }
    QCoreApplication app(argc, argv);
    try {
        Quolin::Linux::ScreenCastPortal::Options options;
        options.persistMode = Quolin::Linux::ScreenCastPortal::PersistMode::Transient;
        Quolin::Linux::ScreenCastPortal portal(options);
        portal.Start();
        const int fd = portal.OpenPipeWireRemote();
        // The child inherits the remote.
        fcntl(fd, F_SETFD, 0);
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) {
            arguments.push_back(Replaced(Replaced(argv[i], "{fd}", std::to_string(fd)), "{node}",
                                         std::to_string(portal.Stream().nodeId)));
        }
        std::vector<char*> pointers;
        for (std::string& argument : arguments) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        pid_t child = -1;
        if (posix_spawnp(&child, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
            std::cerr << "portal-gst: cannot run " << pointers[0] << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } catch (const Quolin::Linux::PortalError& error) {
        std::cerr << "portal-gst: " << error.what() << std::endl;
        return 1;
    }
}
