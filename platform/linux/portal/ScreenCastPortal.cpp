#include "platform/linux/portal/ScreenCastPortal.h"

#include <fcntl.h>

#include <atomic>
#include <cstring>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QCoreApplication>
#include <QDBusVariant>
#include <QThread>

#include "platform/linux/portal/PortalResponse.h"

namespace Quolin::Linux {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A bit, not a number: it is tested against the AvailableSourceTypes mask and sent as the types
// mask of SelectSources.
constexpr uint32_t monitorSource = 1;
// persist_mode and restore_token came with version 4 of the interface.
constexpr uint32_t persistenceVersion = 4;

// Shared by all connections of the process and atomic, because portals may be constructed on
// several threads at once.
std::atomic<unsigned> connectionCount{0};

std::string Text(const QString& text)
{
    return text.toStdString();
}

std::string Seconds(std::chrono::milliseconds limit)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// A reply that says the portal did not answer in time: QtDBus's own limit came first.
bool IsNoReply(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ErrorMessage &&
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
}

PortalError Interrupted()
{
    return PortalError(PortalError::Reason::Interrupted, "The screen cast was stopped before the portal answered");
}

// The size property of a stream, (ii); 0x0 when absent.
std::pair<int, int> ReadSize(const QVariant& value)
{
    // A missing property arrives as an invalid QVariant, which fails this test and so gives 0x0.
    if (!value.canConvert<QDBusArgument>()) return {0, 0};
    const QDBusArgument argument = value.value<QDBusArgument>();
    int width = 0, height = 0;
    argument.beginStructure();
    argument >> width >> height;
    argument.endStructure();
    return {width, height};
}

QDBusConnection ConnectBus(const std::string& address, const QString& name)
{
    // QtDBus hands its connections and answers between threads as Qt events.
    if (!QCoreApplication::instance()) {
        throw PortalError(PortalError::Reason::NoBus,
                          "No Qt application (QCoreApplication) to talk to the session bus with");
    }
    // Qt keeps connections by name and returns the existing one for a name already in use, so name
    // must be new for each object to get a connection of its own.
    return address.empty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                           : QDBusConnection::connectToBus(QString::fromStdString(address), name);
}

}  // namespace

// The bus connection of one portal session and the thread that receives its answers.
class ScreenCastPortal::Connection {
public:
    Connection(const std::string& address, std::chrono::milliseconds timeout)
        : name(QStringLiteral("quolin-screencast-%1").arg(++connectionCount)), timeout(timeout),
          bus(ConnectBus(address, name))
    {
        if (!bus.isConnected()) {
            // The error text is read before the connection is given up. The destructor does not
            // run when a constructor throws, so the name is released here.
            const std::string why = Text(bus.lastError().message());
            QDBusConnection::disconnectFromBus(name);
            throw PortalError(PortalError::Reason::NoBus, "Cannot connect to the session bus" +
                                                              (address.empty() ? std::string() : " at " + address) +
                                                              (why.empty() ? "" : ": " + why));
        }
        // The caller blocks in WaitUntil, so the slot that ends the wait has to run on another
        // thread. Moving the receiver makes that thread's event loop deliver Response.
        receiver->moveToThread(&thread);
        PortalResponse* answers = receiver.get();
        // The direct connection runs Retire on the ending thread itself, before thread.wait()
        // returns in the destructor. It is made before the thread starts, so the end cannot be
        // missed.
        QObject::connect(&thread, &QThread::finished, answers, [answers] { answers->Retire(); }, Qt::DirectConnection);
        thread.start();
        // The portal names a request after our unique name: ":1.42" becomes "1_42".
        sender = bus.baseService().mid(1).replace('.', '_');
    }

    ~Connection()
    {
        if (!session.isEmpty()) {
            const QDBusMessage close = QDBusMessage::createMethodCall(
                portalService, session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close"));
            // A portal that does not answer, or one the caller stopped waiting for, closes the
            // session itself when this connection goes.
            if (unanswered || receiver->Interrupted()) {
                bus.send(close);
            } else {
                try {
                    Call(close, std::chrono::milliseconds(std::min<long long>(timeout.count(), 5000)));
                } catch (const PortalError&) {
                }
            }
        }
        thread.quit();
        thread.wait();  // the receiver goes after this, with the members
        QDBusConnection::disconnectFromBus(name);
    }

    // Ends every wait at once, under way or to come. Any thread.
    void Interrupt() { receiver->Interrupt(); }

    // Sends a method call and waits for its reply, at most limit; throws Timeout when none
    // comes (saying so), Interrupted after Interrupt. A reply may be an error.
    QDBusMessage Call(const QDBusMessage& message, std::chrono::milliseconds limit, const std::string& what = "")
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        PortalResponse* answers = receiver.get();
        // QtDBus's own limit a second later: the deadline here comes first and says so.
        const int busLimit = static_cast<int>(std::min<long long>(limit.count() + 1000, INT32_MAX));
        const unsigned call = answers->Send(bus, message, busLimit);
        const std::optional<QDBusMessage> reply = answers->WaitForReply(call, deadline);
        if (!reply && answers->Interrupted()) throw Interrupted();
        if (!reply || IsNoReply(*reply)) {
            unanswered = true;
            throw PortalError(PortalError::Reason::Timeout, "The desktop portal did not answer" +
                                                                (what.empty() ? "" : " " + what) + " within " +
                                                                Seconds(limit));
        }
        return *reply;
    }

    // A property of the ScreenCast interface; throws NoPortal, Unsupported or Timeout.
    QVariant Property(const QString& property)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(portalService, portalPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << screenCast << property;
        const QDBusMessage reply = Call(get, timeout);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QString error = reply.errorName();
            if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
                throw PortalError(PortalError::Reason::NoPortal,
                                  "No desktop portal (org.freedesktop.portal.Desktop) on the session bus");
            }
            throw PortalError(PortalError::Reason::Unsupported,
                              "The desktop portal has no ScreenCast interface: " + Text(reply.errorMessage()));
        }
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    // Calls a ScreenCast method that answers through a Request, and waits for its Response.
    // Throws PortalError for every answer but success.
    QVariantMap Request(const QString& method, QList<QVariant> arguments, QVariantMap options)
    {
        const QString token = QStringLiteral("quolin%1").arg(++requestCount);
        options.insert(QStringLiteral("handle_token"), token);
        arguments.append(options);
        const QString handle = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;

        // Listening before the call: the answer may come at once.
        receiver->Expect();
        Subscribe(handle);
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, screenCast, method);
        call.setArguments(arguments);
        QDBusMessage reply;
        try {
            reply = Call(call, timeout, Text(method));
        } catch (const PortalError&) {
            Unsubscribe(handle);
            throw;
        }
        if (reply.type() == QDBusMessage::ErrorMessage) {
            Unsubscribe(handle);
            throw PortalError(PortalError::Reason::Failed, "The ScreenCast portal refused " + Text(method) + ": " +
                                                               Text(reply.errorMessage()));
        }
        // A portal older than handle_token chose another path; the answer is there.
        const QString used = reply.arguments().value(0).value<QDBusObjectPath>().path();
        if (!used.isEmpty() && used != handle) {
            Unsubscribe(handle);
            Subscribe(used);
        }
        const QString listened = used.isEmpty() ? handle : used;
        const std::optional<PortalResponse::Answer> answer =
            receiver->WaitUntil(std::chrono::steady_clock::now() + timeout);
        Unsubscribe(listened);
        if (!answer) {
            // Withdrawn, so that a dialog the portal may still show goes; its answer is not waited for.
            bus.send(QDBusMessage::createMethodCall(portalService, listened, requestInterface, QStringLiteral("Close")));
            if (receiver->Interrupted()) throw Interrupted();
            unanswered = true;
            throw PortalError(PortalError::Reason::Timeout,
                              "The desktop portal did not answer " + Text(method) + " within " + Seconds(timeout));
        }
        if (answer->code == 1) {
            throw PortalError(PortalError::Reason::Cancelled,
                              "The screen cast was refused: the ScreenCast portal's " + Text(method) + " was cancelled");
        }
        if (answer->code != 0) {
            throw PortalError(PortalError::Reason::Failed, "The ScreenCast portal failed " + Text(method) +
                                                               " (response " + std::to_string(answer->code) + ")");
        }
        return answer->results;
    }

    // OpenPipeWireRemote: a socket of our own (the message's copy closes with it).
    int OpenRemote()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, screenCast,
                                                           QStringLiteral("OpenPipeWireRemote"));
        call << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap();
        const QDBusMessage reply = Call(call, timeout, "OpenPipeWireRemote");
        if (reply.type() == QDBusMessage::ErrorMessage) {
            throw PortalError(PortalError::Reason::Failed,
                              "The ScreenCast portal gave no PipeWire remote: " + Text(reply.errorMessage()));
        }
        const QDBusUnixFileDescriptor descriptor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
        const int fd = descriptor.isValid() ? fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) {
            throw PortalError(PortalError::Reason::Failed, "The ScreenCast portal gave no usable PipeWire remote");
        }
        return fd;
    }

    // Set by the ScreenCastPortal constructor. Being non-empty is what tells the destructor to
    // close the session.
    QString session;  // the portal's session handle, once made

private:
    void Subscribe(const QString& handle)
    {
        // The slot is found by its text at run time, so a change to the signature of
        // PortalResponse::Response must be repeated here and in Unsubscribe; the compiler does not
        // notice a mismatch.
        bus.connect(portalService, handle, requestInterface, QStringLiteral("Response"), receiver.get(),
                    SLOT(Response(uint, QVariantMap)));
    }

    void Unsubscribe(const QString& handle)
    {
        bus.disconnect(portalService, handle, requestInterface, QStringLiteral("Response"), receiver.get(),
                       SLOT(Response(uint, QVariantMap)));
    }

    const QString name;
    const std::chrono::milliseconds timeout;
    QDBusConnection bus;
    QString sender;
    unsigned requestCount = 0;
    bool unanswered = false;  // a call or request went unanswered: the portal may hang
    QThread thread;
    // Destroyed before thread, as the later member, but after the destructor's body has waited for
    // that thread to end.
    std::unique_ptr<PortalResponse> receiver = std::make_unique<PortalResponse>();  // lives on thread
};

namespace {

// The interface's version, once it is known that it can cast a monitor.
template <class Connection>
uint32_t MonitorCastVersion(Connection& connection)
{
    // The type is a template parameter because ScreenCastPortal::Connection is private and cannot
    // be named in this function. A missing portal already shows here, as Property throws.
    const uint32_t version = connection.Property(QStringLiteral("version")).toUInt();
    const uint32_t sourceTypes = connection.Property(QStringLiteral("AvailableSourceTypes")).toUInt();
    // A mask of 3 has the monitor bit and passes; a mask of 2 does not, and throws.
    if (!(sourceTypes & monitorSource)) {
        throw PortalError(PortalError::Reason::Unsupported, "The ScreenCast portal cannot cast a monitor");
    }
    return version;
}

}  // namespace

uint32_t ScreenCastPortal::Probe(const std::string& busAddress, std::chrono::milliseconds timeout)
{
    // Lives for this call only and never gets a session, so its destructor has none to close.
    Connection connection(busAddress, timeout);
    return MonitorCastVersion(connection);
}

ScreenCastPortal::ScreenCastPortal(Options options)
    : options(std::move(options)), connection(std::make_unique<Connection>(this->options.busAddress, this->options.timeout))
{
}

void ScreenCastPortal::Interrupt()
{
    connection->Interrupt();
}

void ScreenCastPortal::Start()
{
    if (started) throw std::logic_error("A screen-cast session starts once");
    started = true;
    version = MonitorCastVersion(*connection);

    QVariantMap create;
    create.insert(QStringLiteral("session_handle_token"),
                  QStringLiteral("quolin%1").arg(reinterpret_cast<quintptr>(this), 0, 16));
    connection->session = connection->Request(QStringLiteral("CreateSession"), {}, create)
                              .value(QStringLiteral("session_handle"))
                              .toString();
    if (connection->session.isEmpty()) {
        throw PortalError(PortalError::Reason::Failed, "The ScreenCast portal made no session");
    }
    const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(connection->session));

    QVariantMap select;
    select.insert(QStringLiteral("types"), monitorSource);
    select.insert(QStringLiteral("multiple"), false);
    if (version >= persistenceVersion) {
        select.insert(QStringLiteral("persist_mode"), static_cast<uint32_t>(options.persistMode));
        if (!options.restoreToken.empty()) {
            select.insert(QStringLiteral("restore_token"), QString::fromStdString(options.restoreToken));
        }
    }
    connection->Request(QStringLiteral("SelectSources"), {sessionPath}, select);

    const QVariantMap started = connection->Request(QStringLiteral("Start"), {sessionPath, QString()}, {});
    const QDBusArgument streams = started.value(QStringLiteral("streams")).value<QDBusArgument>();
    bool found = false;
    streams.beginArray();
    while (!streams.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        streams.beginStructure();
        streams >> node >> properties;
        streams.endStructure();
        if (found) continue;  // one monitor was asked for; the first is it
        found = true;
        stream.nodeId = node;
        std::tie(stream.width, stream.height) = ReadSize(properties.value(QStringLiteral("size")));
    }
    streams.endArray();
    if (!found) throw PortalError(PortalError::Reason::Failed, "The ScreenCast portal started no stream");
    restoreToken = started.value(QStringLiteral("restore_token")).toString().toStdString();
}

ScreenCastPortal::~ScreenCastPortal() = default;

int ScreenCastPortal::OpenPipeWireRemote()
{
    return connection->OpenRemote();
}

}  // namespace Quolin::Linux
