// fake_screencast_portal TYPES
//
// Answers on the session bus as the desktop portal (org.freedesktop.portal.Desktop) whose
// ScreenCast interface, version 4, can cast the source types TYPES (a bit field: 1 monitor,
// 2 window, 4 virtual), until SIGTERM. Its properties are all it answers: the tests' stand-in
// for a desktop configured to share windows only, which the portals here cannot be made to be.
// Says "ready" on stdout once it owns its name.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>

class ScreenCast : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint version READ Version)
    Q_PROPERTY(uint AvailableSourceTypes READ SourceTypes)
    Q_PROPERTY(uint AvailableCursorModes READ CursorModes)

public:
    explicit ScreenCast(uint types) : types(types) {}
    uint Version() const { return 4; }
    uint SourceTypes() const { return types; }
    uint CursorModes() const { return 1; }

private:
    const uint types;
};

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TYPES\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Ends on SIGTERM as a daemon does: by default, which is all a test needs.
    std::signal(SIGTERM, SIG_DFL);
    ScreenCast screenCast(static_cast<uint>(std::strtoul(argv[1], nullptr, 0)));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &screenCast,
                            QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake_screencast_portal: cannot take the portal's name on the bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "FakeScreenCastPortal.moc"
