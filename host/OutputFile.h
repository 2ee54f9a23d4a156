#pragma once
// OutputFile: where one recording goes, and the rules that keep every recording. The name
// is the one the user gave or, by default, a new one with the local date and time; a known
// extension in it names the container; while recording, the file is PATH.part, which only
// this recorder created; at the end it gets its final name, and a file that is already
// there is never replaced unless the user said so (-y).
//
//   OutputFile output = OutputFile::Named("talk.wav", "", false);   // throws UsageError
//   output.CheckFree(false);       // throws UsageError when talk.wav exists
//   output.Claim(false);           // creates talk.wav.part, or throws std::runtime_error
//   encoder->StartOn(extension, audio, nullptr, output.Output(), output.Choice());
//   ...                            // the encoder has finished the file
//   std::string problem;
//   if (!output.Commit(extension, problem)) ...   // problem says why, Location() where it is
//
// The part is this object's alone: it creates it, renames it at the end and removes it when
// the recording leaves none (Discard). The encoder writes it through the descriptor Claim
// opened (Output), so that nobody opens it again by name, and removes nothing.
//
// The final extension is known only once the encoder has chosen its container, so when
// the name gives none, every file the recording could end as must be free: PATH.mkv and
// PATH.mov for a recording with video, PATH.mp3, PATH.aac and PATH.wav for sound alone.
// And since another program may make one of them while the recording runs, the rename at
// the end does not replace either; the recording then stays in PATH.part.
//
// The folder is synced to storage once the part is made and once it is renamed (or linked
// and unlinked), so that after a power cut the recording is found under the name it had last.
//
// One object per output file, so that one capture can feed several.
// Threads: one thread at a time (the host's main thread).

#include <ctime>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "interfaces/IEncoder.h"
#include "platform/media/DataOutputFF.h"

namespace Quolin::Host {

class OutputFile {
public:
    // The containers a user may name by their extension, as the encoder knows them.
    static const std::vector<std::string> CONTAINERS;
    static constexpr const char* PART_SUFFIX = ".part";

    // path as the user wrote it; videoCodecId: a Proc::CODEC_ID_* or empty; overwrite: a
    // final file that exists is replaced. Throws UsageError for a name that is only a
    // folder ("dir/", "."), for one with a line break and for an extension that names no
    // container.
    static OutputFile Named(const std::string& path, const std::string& videoCodecId, bool overwrite);
    // capture-YYYY-MM-DD_HH-MM-SS in the current folder, from the local time of now; when
    // that name is taken, Claim takes the next free one (capture-...-2, -3 and so on).
    static OutputFile Default(std::time_t now, const std::string& videoCodecId);
    // prefix-YYYY-MM-DD_HH-MM-SS.extension in folder (empty: the current one), from the local
    // time of now, the next free one taken as for Default: a saved replay, say.
    static OutputFile Stamped(const std::string& folder, const std::string& prefix, std::time_t now,
                              const std::string& extension);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Leaves PATH.part as it is: it may hold a recording.
    ~OutputFile();

    // What the name asks of the encoder: the container by its extension (empty when the
    // name gives none) and the video codec.
    const Grabix::OutputChoice& Choice() const { return choice; }

    // The paths the recording could end as (with video or without).
    std::vector<std::string> Candidates(bool withVideo) const;
    // Throws UsageError when a candidate is a folder, or exists and may not be replaced.
    // Nothing to check for a default name, which Claim picks free.
    void CheckFree(bool withVideo) const;
    // Creates PartPath() empty, exclusively: a PATH.part that exists (another recording
    // writing it, or one that was killed) is never touched. Throws std::runtime_error
    // with the reason. Checks the candidates as CheckFree does.
    void Claim(bool withVideo);

    // What the encoder writes PartPath() through: an output on the descriptor Claim opened,
    // which writes that file whatever its name names by then. After Claim; throws
    // std::logic_error before, Proc::MediaError when the descriptor cannot be duplicated.
    boost::intrusive_ptr<Core::IDataOutput> Output() const;

    const std::string& PartPath() const { return partPath; }
    // The file's name once the encoder has chosen extension.
    std::string FinalPath(const std::string& extension) const;
    // Renames PartPath() to FinalPath(extension), replacing a file there only with
    // overwrite (the file replaced then keeps its mode). False with what happened in problem,
    // a line for the user, when the recording is not where it was asked for: the rename
    // failed (PartPath() then stays), the part's folder was moved (the recording takes its
    // final name where the folder is now), it was renamed by someone else, or deleted.
    // Location() says where the recording is then.
    bool Commit(const std::string& extension, std::string& problem);
    // Where the recording is after Commit or KeepWhatPlays; empty when it is lost.
    const std::string& Location() const { return location; }
    // Removes PartPath() if it is still the file Claim made (the encoder may have removed
    // it already, and another recorder may have claimed the name since).
    void Discard();
    // For a recording whose writing failed half-way (its disk full): cuts PartPath() after
    // what of it plays (CutToWhatPlays; extension is the container the encoder wrote) and
    // names it as Commit does. Where the recording is kept: FinalPath(extension), or
    // PartPath() when the rename fails or the file cannot be cut (problem then says why);
    // empty when nothing of it plays, and the part is then removed.
    std::string KeepWhatPlays(const std::string& extension, std::string& problem);

private:
    OutputFile(std::string base, std::string extension, std::string videoCodecId, bool overwrite);
    // base with the default name's counter; sets partPath.
    void Rename(unsigned attempt);
    // Why the name as it stands may not be taken (a candidate that is a folder, or exists
    // and may not be replaced); empty when it may.
    std::string Taken(bool withVideo) const;
    // Where the file Claim made is now: PartPath() while that still names it, the path it
    // has now when it or its folder was moved, empty when it was deleted.
    std::string Whereabouts() const;

    std::string stem;       // the name without extension, as given or the default's
    std::string base;       // stem, with the default name's counter
    std::string extension;  // the extension as the user wrote it; empty: none
    Grabix::OutputChoice choice;
    bool overwrite = false;
    bool isDefault = false;
    std::string partPath;
    // The file Claim made, open until it is committed or discarded, so that no other file
    // can take its inode number: partPath is ours while it names that inode. -1: none.
    int partFd = -1;
    std::string location;  // where Commit left the recording
};

}  // namespace Quolin::Host
