/*
 * Defines the codec and container names that are matched as text against FFmpeg's own, so a
 * changed letter breaks the lookup.
 */
#include "platform/media/MediaIds.h"

namespace Quolin::Proc {

const std::string CODEC_ID_AAC = "aac";
const std::string CODEC_ID_QTRLE = "qtrle";
const std::string CODEC_ID_H264 = "h264";
const std::string CODEC_ID_PCM_S16LE = "pcm_s16le";
const std::string CODEC_ID_MJPEG = "mjpeg";
const std::string CODEC_ID_MP3 = "mp3";

const std::string FORMAT_MOV = "mov";
const std::string FORMAT_MATROSKA = "matroska";
const std::string FORMAT_MP3 = "mp3";
// Differs from CODEC_ID_AAC because libavformat's muxer is called "adts"; "mp3" serves as both.
const std::string FORMAT_AAC = "adts";
const std::string FORMAT_WAV = "wav";

}  // namespace Quolin::Proc
