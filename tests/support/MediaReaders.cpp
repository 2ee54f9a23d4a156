/*
 * Asks command-line programs what they make of a media file and picks the answer out of their
 * output. Each function builds its command with the file name quoted and hands it to RunCommand,
 * which reports no exit status, so failure has to be read from the text. The frame rate and
 * MediaInfo functions return what they find, perhaps nothing, while the mutagen and VLC functions
 * throw.
 */
#include "tests/support/MediaReaders.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/FFmpegTools.h"
#include "tests/support/TempDir.h"

namespace Quolin::Test {

std::string DiscoveredFrameRate(const std::string& file)
{
    // "      Frame rate: 30/1"
    const std::string output = RunCommand("gst-discoverer-1.0 " + Quote(file) + " 2>&1");
    const std::string label = "Frame rate: ";
    const size_t at = output.find(label);
    if (at == std::string::npos) return "";
    const size_t start = at + label.size();
    // When no newline follows, find gives npos, and the count is still large enough for substr to
    // take the rest.
    return output.substr(start, output.find('\n', start) - start);
}

std::string MediaInfo(const std::string& file, const std::string& inform)
{
    std::string output = RunCommand("mediainfo --Inform=" + Quote(inform) + " " + Quote(file));
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

double MutagenLength(const std::string& file)
{
    // Debian's own Python, which python3-mutagen is installed for.
    const std::string output =
        RunCommand("/usr/bin/python3 -c 'import sys, mutagen.mp4; print(mutagen.mp4.MP4(sys.argv[1]).info.length)' " +
                   Quote(file) + " 2>&1");
    char* end = nullptr;
    const double length = std::strtod(output.c_str(), &end);
    // strtod leaves end at the start when the text does not begin with a number, as with a Python
    // error message, which then goes into the exception.
    if (end == output.c_str()) throw std::runtime_error("mutagen reads no length in " + file + ": " + output);
    return length;
}

std::vector<std::string> VlcComplaints(const std::string& file)
{
    std::string command = "cvlc -v --intf dummy --vout dummy --aout dummy --no-video-title-show --play-and-exit "
                          "--stop-time=0.5 ";
    // Declared outside the branch so that it is still in scope when the command runs on the copy.
    TempDir copyDirectory;
    if (geteuid() == 0) {
        namespace fs = std::filesystem;
        const std::string copy = copyDirectory.File(fs::path(file).filename());
        fs::copy_file(file, copy);
        // The user that VLC is switched to does not own the folder, so others need execute
        // permission to reach the copy and read permission on the file itself.
        fs::permissions(copyDirectory.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        command = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp " + command + Quote(copy);
    } else {
        command += Quote(file);
    }
    // Its exit status last: VLC missing must not pass for a file it had nothing to say about.
    const std::string output = RunCommand(command + " 2>&1; echo \"(exit $?)\"");
    // Searched from the back, since VLC's own output comes before the echoed status; the number
    // starts 6 characters on, after "(exit ".
    const size_t status = output.rfind("(exit ");
    if (status == std::string::npos || std::atoi(output.c_str() + status + 6) != 0) {
        throw std::runtime_error("VLC did not play " + file + ": " + output.substr(status == std::string::npos ? 0 : status));
    }
    std::vector<std::string> complaints;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Keeps lines of the MP4 modules only. The last test also lets through "mp4 demux: "
        // lines, which name no level.
        if ((line.find("mp4 demux") != std::string::npos || line.find("mp4 stream") != std::string::npos) &&
            (line.find(" warning: ") != std::string::npos || line.find(" error: ") != std::string::npos ||
             line.find("mp4 demux: ") != std::string::npos)) {
            // Drops the bracketed prefix and the space after it, leaving text such as "mp4 demux
            // warning: no chunk defined".
            complaints.push_back(line.substr(line.find(']') + 2));
        }
    }
    return complaints;
}

}  // namespace Quolin::Test
