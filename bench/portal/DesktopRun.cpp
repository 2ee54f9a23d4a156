// desktop-run: runs a command inside a private headless desktop session (a session bus,
// PipeWire and WirePlumber, sway with the ScreenCast portal), which ends with the command.
//
//   desktop-run [--size WxH] [--exec COMMAND] -- PROGRAM ARGS...
//
// --exec starts COMMAND in sway (a window to record); PROGRAM runs with the session's
// environment and its exit status is desktop-run's.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/linux/support/DesktopSession.h"

extern char** environ;

namespace {

int Usage()
{
    std::cerr << "usage: desktop-run [--size WxH] [--exec COMMAND] -- PROGRAM ARGS...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Quolin::Test::DesktopSession::Options options;
    options.screen = true;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string option = argv[first];
        if (option == "--") {
            ++first;
            break;
        }
        if (first + 1 >= argc) return Usage();
        const std::string value = argv[++first];
        if (option == "--size") {
            if (std::sscanf(value.c_str(), "%dx%d", &options.width, &options.height) != 2) return Usage();
        } else if (option == "--exec") {
            options.swayConfig.push_back("exec " + value);
        } else {
            return Usage();
        }
    }
    if (first >= argc) return Usage();

    Quolin::Test::DesktopSession session(options);
    if (!session.Running()) {
        std::cerr << "desktop-run: " << session.Problem() << std::endl;
        return 1;
    }
    // This process's environment, with the session's in place of what it names.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        merged[text.substr(0, text.find('='))] = text;
    }
    for (const std::string& text : session.Environment()) merged[text.substr(0, text.find('='))] = text;
    std::vector<std::string> texts;
    for (const auto& entry : merged) texts.push_back(entry.second);
    std::vector<char*> environment;
    for (std::string& text : texts) environment.push_back(text.data());
    environment.push_back(nullptr);

    pid_t child = -1;
    if (posix_spawnp(&child, argv[first], nullptr, nullptr, argv + first, environment.data()) != 0) {
        std::cerr << "desktop-run: cannot run " << argv[first] << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
