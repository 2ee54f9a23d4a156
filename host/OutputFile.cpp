#include "host/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "CaptureUtil/Encoder/Encoder.h"
#include "host/Options.h"
#include "host/PlayableCut.h"

namespace Quolin::Host {

namespace {

// Enough for recordings started in one second by any number of scripts.
constexpr unsigned MAX_DEFAULT_ATTEMPTS = 1000;

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can give for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Joins CONTAINERS for the message in Named: ".mkv, .mov, .mp3, .aac, .wav".
std::string ContainerList()
{
    std::string list;
    for (const std::string& container : OutputFile::CONTAINERS) list += (list.empty() ? "." : ", .") + container;
    return list;
}

// Makes what the folder of path names (a file made, renamed or linked there) reach storage:
// without it a power cut may leave the file under its earlier name, or none. Where the file
// system cannot sync a folder, the names are as safe as it makes them anyway.
void SyncFolderOf(const std::string& path)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A link counts as what it is, so that a dangling one is not replaced either.
std::filesystem::file_type TypeOf(const std::string& path)
{
    // The error_code overload does not throw: a missing path gives not_found, which Taken counts
    // as free, so a folder that does not exist shows up only when Claim opens the part.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type();
}

// prefix-YYYY-MM-DD_HH-MM-SS, in the local time of now.
std::string StampedName(const std::string& prefix, std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "-%Y-%m-%d_%H-%M-%S", &local);
    return prefix + stamp;
}

}  // namespace

// Lower case and without the dot, as Named compares them. Candidates keeps this order, so it also
// decides which taken path is reported first.
const std::vector<std::string> OutputFile::CONTAINERS = {"mkv", "mov", "mp3", "aac", "wav"};

OutputFile::OutputFile(std::string base, std::string extension, std::string videoCodecId, bool overwrite)
    : stem(std::move(base)), extension(std::move(extension)), overwrite(overwrite)
{
    // this-> is needed: the bare name is the parameter, already moved from. The encoder gets lower
    // case while the path keeps the user's spelling: talk.WAV asks for wav and ends as talk.WAV.
    choice.extension = Lower(this->extension);
    choice.videoCodecId = std::move(videoCodecId);
    // Sets base and partPath at once, since CheckFree needs them before Claim runs.
    Rename(1);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : stem(std::move(other.stem)),
      base(std::move(other.base)),
      extension(std::move(other.extension)),
      choice(std::move(other.choice)),
      overwrite(other.overwrite),
      isDefault(other.isDefault),
      partPath(std::move(other.partPath)),
      partFd(std::exchange(other.partFd, -1)),
      location(std::move(other.location))
{
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        if (partFd >= 0) close(partFd);
        stem = std::move(other.stem);
        base = std::move(other.base);
        extension = std::move(other.extension);
        choice = std::move(other.choice);
        overwrite = other.overwrite;
        isDefault = other.isDefault;
        partPath = std::move(other.partPath);
        partFd = std::exchange(other.partFd, -1);
        location = std::move(other.location);
    }
    return *this;
}

OutputFile::~OutputFile()
{
    if (partFd >= 0) close(partFd);
}

OutputFile OutputFile::Named(const std::string& path, const std::string& videoCodecId, bool overwrite)
{
    if (path.empty()) throw UsageError("--output takes a path");
    // The paths are printed one a line, for scripts to read.
    if (path.find_first_of("\n\r") != std::string::npos) {
        throw UsageError("--output takes a path without a line break: the files recorded are printed one a line");
    }
    const std::filesystem::path name(path);
    const std::string file = name.filename().string();
    if (file.empty() || file == "." || file == "..") {
        const std::string folder = path.back() == '/' ? path : path + "/";
        throw UsageError("--output " + path + " names a folder, not a file: give a name in it (" + folder +
                         "capture)");
    }
    const std::string dotted = name.extension().string();
    if (dotted.empty()) return OutputFile(path, "", videoCodecId, overwrite);
    const std::string extension = dotted.substr(1);
    const auto known = std::find(CONTAINERS.begin(), CONTAINERS.end(), Lower(extension));
    if (known == CONTAINERS.end()) {
        throw UsageError("--output " + path + ": '" + dotted + "' is not a container capture-record writes (" +
                         ContainerList() + "); without an extension it chooses one");
    }
    return OutputFile(path.substr(0, path.size() - dotted.size()), extension, videoCodecId, overwrite);
}

OutputFile OutputFile::Default(std::time_t now, const std::string& videoCodecId)
{
    OutputFile output(StampedName("capture", now), "", videoCodecId, false);
    output.isDefault = true;
    return output;
}

OutputFile OutputFile::Stamped(const std::string& folder, const std::string& prefix, std::time_t now,
                               const std::string& extension)
{
    const std::string name = StampedName(prefix, now);
    OutputFile output(folder.empty() ? name : (std::filesystem::path(folder) / name).string(), extension, "", false);
    output.isDefault = true;
    return output;
}

void OutputFile::Rename(unsigned attempt)
{
    // Starts from stem, not from the last base, so counters do not pile up: attempt 3 gives
    // stem-3, not stem-2-3.
    base = attempt <= 1 ? stem : stem + "-" + std::to_string(attempt);
    partPath = (extension.empty() ? base : base + "." + extension) + PART_SUFFIX;
}

std::string OutputFile::FinalPath(const std::string& chosen) const
{
    // An extension from the user wins over chosen.
    return base + "." + (extension.empty() ? chosen : extension);
}

std::vector<std::string> OutputFile::Candidates(bool withVideo) const
{
    if (!extension.empty()) return {FinalPath(extension)};
    std::vector<std::string> paths;
    for (const std::string& container : CONTAINERS) {
        // The codec narrows the list too: a container that the encoder does not offer with it
        // cannot be the result, so a file of that name does not block the recording.
        if (Grabix::Encoder::Offers({container, choice.videoCodecId}, withVideo)) paths.push_back(FinalPath(container));
    }
    return paths;
}

std::string OutputFile::Taken(bool withVideo) const
{
    for (const std::string& path : Candidates(withVideo)) {
        const auto type = TypeOf(path);
        // Tested before overwrite is looked at, because a rename cannot put a file in place of a
        // folder even with -y.
        if (type == std::filesystem::file_type::directory) {
            return path + " is a folder: the recording cannot take its name (see --output)";
        }
        if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none &&
            !overwrite) {
            return path + " exists: -y replaces it, or --output gives another name";
        }
    }
    return "";
}

void OutputFile::CheckFree(bool withVideo) const
{
    if (isDefault) return;
    const std::string problem = Taken(withVideo);
    if (!problem.empty()) throw UsageError(problem);
}

void OutputFile::Claim(bool withVideo)
{
    const unsigned attempts = isDefault ? MAX_DEFAULT_ATTEMPTS : 1;
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        Rename(attempt);
        const std::string taken = Taken(withVideo);
        if (!taken.empty() && isDefault) continue;
        if (!taken.empty()) throw UsageError(taken);
        // For reading too: a muxer reads back what it wrote to amend it (a MOV file's header).
        const int fd = open(partPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST && isDefault) continue;
        if (fd < 0 && errno == EEXIST) {
            throw std::runtime_error(partPath + " exists: another recording is writing it, or one that was " +
                                     "killed left it there with what it recorded; move it away or delete it first");
        }
        if (fd < 0) throw std::runtime_error("cannot write " + partPath + ": " + std::strerror(errno));
        partFd = fd;
        // The part is what keeps the name taken, also after a power cut.
        SyncFolderOf(partPath);
        return;
    }
    throw std::runtime_error("no free name for the recording after " + partPath);
}

boost::intrusive_ptr<Core::IDataOutput> OutputFile::Output() const
{
    // Throws after Commit or Discard as well, since both give the descriptor up.
    if (partFd < 0) throw std::logic_error("No part of " + base + " is claimed to write");
    return Core::DataOutputFF::CreateOnDescriptor(partFd, partPath);
}

std::string OutputFile::Whereabouts() const
{
    if (partFd < 0) return "";
    struct stat made {}, named {};
    if (fstat(partFd, &made) != 0 || made.st_nlink == 0) return "";
    if (lstat(partPath.c_str(), &named) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
        return partPath;
    }
    // The kernel knows where the file is now, also after its folder moved.
    char now[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(partFd)).c_str(), now, sizeof now - 1);
    return length > 0 && now[0] == '/' ? std::string(now, static_cast<size_t>(length)) : "";
}

bool OutputFile::Commit(const std::string& chosen, std::string& problem)
{
    const std::string asked = FinalPath(chosen);
    const std::string from = Whereabouts();
    if (from.empty()) {
        location.clear();
        problem = partPath + " was deleted while recording (or its folder was): the recording is lost";
        return false;
    }
    const std::filesystem::path now(from);
    if (now.filename() != std::filesystem::path(partPath).filename()) {
        // Renamed by someone else: theirs to name.
        location = from;
        problem = partPath + " was renamed while recording: the recording is in " + from;
        return false;
    }
    // Where its folder went, if it moved, the recording takes its name all the same.
    const std::string to = from == partPath ? asked : (now.parent_path() / std::filesystem::path(asked).filename()).string();
    int result;
    if (overwrite) {
        // The file replaced keeps its mode, as a file written over in place would.
        struct stat replaced {};
        if (stat(to.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) fchmod(partFd, replaced.st_mode & 07777);
        result = std::rename(from.c_str(), to.c_str());
    } else {
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // A file system that cannot rename without replacing: a second name fails
            // rather than replace; then the first goes.
            result = link(from.c_str(), to.c_str());
            if (result == 0) unlink(from.c_str());
        }
    }
    if (result != 0) {
        location = from;
        problem = "cannot rename " + from + " to " + to + ": " + std::strerror(errno) + "; the recording is kept in " + from;
        return false;
    }
    SyncFolderOf(to);
    if (partFd >= 0) close(std::exchange(partFd, -1));
    location = to;
    if (to == asked) return true;
    problem = "the folder of " + partPath + " was moved while recording: the recording is in " + to;
    return false;
}

std::string OutputFile::KeepWhatPlays(const std::string& chosen, std::string& problem)
{
    if (partFd < 0) return "";
    long long kept = 0;
    try {
        kept = CutToWhatPlays(partFd, chosen);
    } catch (const std::exception& error) {
        // What was written stays as it is: a player may still make something of it.
        problem = std::string("cannot tell what of ") + partPath + " plays: " + error.what();
        location = partPath;
        return partPath;
    }
    if (kept == 0) {
        Discard();
        return "";
    }
    // What is kept reaches storage before its final name does.
    fdatasync(partFd);
    Commit(chosen, problem);
    return location;
}

void OutputFile::Discard()
{
    if (partFd < 0) return;
    struct stat made {}, named {};
    // Device and inode together identify the file. lstat does not follow a link put at that name,
    // and a link count of 0 means that the part is already gone.
    if (fstat(partFd, &made) == 0 && made.st_nlink > 0 && lstat(partPath.c_str(), &named) == 0 &&
        named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
        unlink(partPath.c_str());
    }
    close(std::exchange(partFd, -1));
}

}  // namespace Quolin::Host
