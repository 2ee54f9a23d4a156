#pragma once
// What the readers users have besides FFmpeg find in a media file: GStreamer's discoverer,
// MediaInfo, mutagen (the tagging library of many music players) and VLC. Each is run as a
// user would, through its command line.
//
//   EXPECT_EQ(DiscoveredFrameRate(file), "30/1");
//   EXPECT_EQ(MediaInfo(file, "Video;%FrameCount%"), "90");
//   EXPECT_THAT(VlcComplaints(file), Each(Not(HasSubstr("STTS table of 0 entries"))));

#include <string>
#include <vector>

namespace Quolin::Test {

// The frame rate gst-discoverer-1.0 gives the file's first video stream ("30/1"); empty when
// it gives none.
std::string DiscoveredFrameRate(const std::string& file);
// What mediainfo prints for the template inform ("Video;%FrameCount%", "General;%Duration%"),
// without the line's end.
std::string MediaInfo(const std::string& file, const std::string& inform);
// The length mutagen gives the file (MP4Info.length, from its sound track), in seconds.
// Throws std::runtime_error when it reads none.
double MutagenLength(const std::string& file);
// The warnings and errors of VLC's MP4 reader while it opens the file and plays its first
// half second with neither picture nor sound shown ("mp4 demux warning: no chunk defined").
// VLC refuses to run as root: then it runs as nobody on a copy of the file. Throws
// std::runtime_error when VLC cannot be run or fails.
std::vector<std::string> VlcComplaints(const std::string& file);

}  // namespace Quolin::Test
