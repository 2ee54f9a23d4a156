#pragma once
// The names by which the framework knows codecs and containers. They are FFmpeg's own names
// (a codec descriptor's name, an output format's short name), so that any codec or
// container FFmpeg knows can be named the same way.
//
//   auto names = CoreManager::Instance().GetCodecFactory()->GetImplNames(CODEC_ID_H264, 0, true);
//   formatFile->SetFormatName(FORMAT_MATROSKA);

#include <string>

namespace Quolin::Proc {

// Codec ids.
extern const std::string CODEC_ID_AAC;        // "aac"
extern const std::string CODEC_ID_QTRLE;      // "qtrle": QuickTime Animation
extern const std::string CODEC_ID_H264;       // "h264"
extern const std::string CODEC_ID_PCM_S16LE;  // "pcm_s16le"
extern const std::string CODEC_ID_MJPEG;      // "mjpeg"
extern const std::string CODEC_ID_MP3;        // "mp3"

// Container format names.
extern const std::string FORMAT_MOV;       // "mov": QuickTime
extern const std::string FORMAT_MATROSKA;  // "matroska"
extern const std::string FORMAT_MP3;       // "mp3"
extern const std::string FORMAT_AAC;       // "adts": raw AAC in ADTS frames
extern const std::string FORMAT_WAV;       // "wav"

}  // namespace Quolin::Proc
