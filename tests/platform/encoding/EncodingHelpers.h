/*
 * Turns a codec id, a container name and a path into the parts of an encoding run. AudioSettings
 * and VideoSettings give the properties an encoder is created with, MakeMuxer joins a container
 * format to an output on a path, and StartProcessor hands encoded streams and such a muxer to a
 * processor and starts it. HiddenEncoders and EncodersOf work on the codec factory of the
 * CoreManager singleton, so hiding is felt by whatever asks that factory in the meantime.
 */
#pragma once
// Building blocks of the encoding tests: settings, encoded streams and a processor writing
// them into a file.

#include <string>
#include <vector>

#include "platform/media/CoreManager.h"
#include "platform/media/DataOutputFF.h"
#include "platform/media/IFormatCodec.h"
#include "platform/media/IFormatFile.h"
#include "platform/media/IPreset.h"
#include "platform/media/IStreamProcessor.h"
#include "platform/media/MediaIds.h"
#include "tests/platform/encoding/support/MediaCheck.h"
#include "tests/platform/encoding/support/TestStreams.h"

namespace Quolin::Test {

inline Core::Property AudioSettings(const std::string& codecId, long long bitrate = 256000)
{
    auto format = Proc::IFormatCodecAudio::Create();
    format->SetCodecID(codecId);
    format->SetBitrateMode(Proc::IFormatCodec::TAG_BITRATE_MODE_CBR);
    format->SetBitrate(bitrate);
    format->SetLossless(false);
    return format->GetProperty();
}

inline Core::Property VideoSettings(const std::string& codecId)
{
    return Conf::CreateDataHelper(Conf::IPreset::KEY_FILTER_VIDEO_CODEC, codecId)->GetProperty();
}

inline boost::intrusive_ptr<Proc::IMuxer> MakeMuxer(const std::string& formatName, const std::string& path)
{
    auto formatFile = Proc::IFormatFile::Create();
    formatFile->SetFormatName(formatName);
    return Proc::CoreManager::Instance().GetMuxerFactory()->CreateMuxer(formatFile, Core::DataOutputFF::Create(path));
}

// A processor over streams into a file of formatName at path, reporting to events, started.
inline boost::intrusive_ptr<Proc::IStreamProcessor> StartProcessor(
    const std::vector<boost::intrusive_ptr<Proc::IEncodedStream>>& streams, const std::string& formatName,
    const std::string& path, Proc::IProcessingEvents& events)
{
    auto processor = Proc::CreateStreamProcessor(streams, MakeMuxer(formatName, path));
    // Set before Start, so that not even the first report is missed. Only the address is handed
    // over: events has to live until the processor has made its last report.
    processor->SetEvents(&events);
    processor->Start();
    return processor;
}

// Hides encoders for one test.
class HiddenEncoders {
public:
    explicit HiddenEncoders(const std::vector<std::string>& names)
    {
        Proc::CoreManager::Instance().GetCodecFactory()->SetHiddenEncoders(names);
    }
    // Sets an empty list, not the one that was there before, so these objects do not nest: the end
    // of an inner one also shows what an outer one hides.
    ~HiddenEncoders() { Proc::CoreManager::Instance().GetCodecFactory()->SetHiddenEncoders({}); }
    HiddenEncoders(const HiddenEncoders&) = delete;
    HiddenEncoders& operator=(const HiddenEncoders&) = delete;
};

// Every encoder that could write codecId.
inline std::vector<std::string> EncodersOf(const std::string& codecId)
{
    return Proc::CoreManager::Instance().GetCodecFactory()->GetImplNames(codecId, 0, true);
}

}  // namespace Quolin::Test
