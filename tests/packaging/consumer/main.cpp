// Uses the installed library the ordinary way, as a Qt host: its headers, Qt's, and one
// exported entry point. Built with pkg-config in the standard EXPECTED_CPLUSPLUS names, when
// given: the package's flags must not change the standard the build chose.
#include <QCoreApplication>
#include <QTimer>

#include <CaptureUtil/CaptureSettings/VideoCaptureSettingsFilter.h>

#ifdef EXPECTED_CPLUSPLUS
static_assert(__cplusplus == EXPECTED_CPLUSPLUS, "the package's flags changed the C++ standard");
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    using Quolin::Grabix::VideoCaptureSettingsFilter;
    VideoCaptureSettingsFilter::Modes modes;
    QTimer::singleShot(0, &app, [&modes] {
        VideoCaptureSettingsFilter::Process(
            640, 480, {VideoCaptureSettingsFilter::FrameRate(5), VideoCaptureSettingsFilter::FrameRate(30)}, modes);
        QCoreApplication::exit(0);
    });
    app.exec();
    return modes.at({640, 480}).size() == 11 ? 0 : 1;
}
