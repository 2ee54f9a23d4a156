// Uses the installed library the ordinary way: its headers and one exported entry point.
#include <CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h>

int main()
{
    using Quolin::Grabix::VideoCaptureSettingsFilter;
    VideoCaptureSettingsFilter::Modes modes;
    VideoCaptureSettingsFilter::Process(640, 480, {VideoCaptureSettingsFilter::FrameRate(5), VideoCaptureSettingsFilter::FrameRate(30)}, modes);
    return modes.at({640, 480}).size() == 11 ? 0 : 1;
}
