#pragma once
// A capture back end faked with GoogleMock for the composite session's tests: sessions with
// a real observer list that report on demand, a factory that makes them per implementation,
// and an observer that records what the composite tells it.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CaptureUtil/CaptureSession/CaptureSession.h"
#include "interfaces/ICaptureFactory.h"
#include "interfaces/ICaptureSession.h"

namespace Quolin::Grabix::Test {

using AudioProvider = boost::intrusive_ptr<IStreamProvider<Proc::IStreamAudio>>;
using VideoProvider = boost::intrusive_ptr<IStreamProvider<Proc::IStreamVideo>>;
using Items = std::vector<boost::intrusive_ptr<Core::IRefCountable>>;

class FakeDevice final : public ICaptureDevice {
public:
    FakeDevice(std::string id, std::string implName) : id(std::move(id)), implName(std::move(implName)) {}
    std::string GetId() const override { return id; }
    std::string GetName() const override { return id; }
    DeviceKind GetKind() const override { return DeviceKind::Audio; }
    std::vector<VideoModeRange> GetVideoModes() const override { return {}; }
    std::string GetImplName() const override { return implName; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
    const std::string id;
    const std::string implName;
};

// Anything reference-counted, for the lists GetItems gives.
class FakeItem final : public virtual Core::IRefCountable {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

template <class T>
class FakeProvider final : public IStreamProvider<T> {
public:
    boost::intrusive_ptr<ICaptureStream<T>> CreateStream(const std::string&,
                                                         ICaptureStreamObserver<typename T::DataType>*) override
    {
        return nullptr;
    }
    bool IsSynthetic() override { return false; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// A back-end session. Start subscribes its observer, as a back end does, then runs onStart;
// the Report functions notify whoever is subscribed, on the calling thread.
class FakeSubSession : public ICaptureSession {
    using List = Core::EventHandlerList<ICaptureSessionObserver, Core::SyncExecutePolicy>;

public:
    explicit FakeSubSession(std::string implName) : implName(std::move(implName))
    {
        ON_CALL(*this, Start(::testing::_)).WillByDefault([this](ICaptureSessionObserver* observer) {
            Subscribe(observer);
            if (onStart) onStart();
        });
        ON_CALL(*this, Stop()).WillByDefault([this] {
            if (onStop) onStop();
        });
    }

    std::string GetImplName() const override { return implName; }
    MOCK_METHOD(void, Start, (ICaptureSessionObserver * observer), (override));
    MOCK_METHOD(void, Stop, (), (override));
    MOCK_METHOD(Items, GetItems, (), (override));

    // onUnsubscribe runs as the observer begins to leave: the list's Unsubscribe may then
    // wait for a delivery under way.
    void Unsubscribe(ICaptureSessionObserver* observer) override
    {
        if (onUnsubscribe) onUnsubscribe(observer);
        List::Unsubscribe(observer);
    }

    void ReportStarted(const AudioProvider& audio = nullptr, const VideoProvider& video = nullptr)
    {
        Notify(&ICaptureSessionObserver::OnStarted, this, audio, video);
    }
    void ReportError(ICaptureSessionObserver::ErrorType error) { Notify(&ICaptureSessionObserver::OnError, this, error); }
    void ReportStopped() { Notify(&ICaptureSessionObserver::OnStopped, this); }

    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void(ICaptureSessionObserver*)> onUnsubscribe;

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
    const std::string implName;
};

// Makes one FakeSubSession per implementation name (the sub-session answers that name
// unless sessionNames says otherwise) and keeps what it was asked for.
class FakeFactory : public ICaptureFactory {
public:
    struct Request {
        std::string implName;
        std::vector<std::string> deviceIds;
        const Proc::IEffectFactory* effectFactory;
        bool hasChronometer;
        Proc::PixFmt pixFmt;
    };

    FakeFactory()
    {
        ON_CALL(*this, CreateSession(::testing::_, ::testing::_))
            .WillByDefault([this](const CaptureSessionInitializer& initializer, const std::string& implName) {
                Request request{implName, {}, initializer.effectFactory.get(), bool(initializer.chronometer),
                                initializer.pixFmt};
                for (const auto& unit : initializer.units) request.deviceIds.push_back(unit.device->GetId());
                requests.push_back(request);
                if (nullFor == implName) return boost::intrusive_ptr<ICaptureSession>();
                const auto renamed = sessionNames.find(implName);
                boost::intrusive_ptr<FakeSubSession> session(
                    new ::testing::NiceMock<FakeSubSession>(renamed == sessionNames.end() ? implName : renamed->second));
                made.push_back(session);
                return boost::intrusive_ptr<ICaptureSession>(session);
            });
    }

    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateFirstDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<IDeviceMonitor>, CreateSecondDeviceMonitor, (const std::string&), (override));
    MOCK_METHOD(boost::intrusive_ptr<ICaptureSession>, CreateSession,
                (const CaptureSessionInitializer&, const std::string&), (override));

    std::vector<Request> requests;
    std::vector<boost::intrusive_ptr<FakeSubSession>> made;  // in the order they were made
    std::map<std::string, std::string> sessionNames;          // implementation -> the session's GetImplName
    std::string nullFor;                                      // this implementation gets no session

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// What the composite told one observer, in order.
struct Report {
    enum Kind { Started, Error, Stopped } kind;
    const ICaptureSessionObservable* session;
    AudioProvider audio;
    VideoProvider video;
    ICaptureSessionObserver::ErrorType error;
};

class RecordingObserver : public ICaptureSessionObserver {
public:
    void OnStarted(const ICaptureSessionObservable* session, const AudioProvider& audio,
                   const VideoProvider& video) override
    {
        Record({Report::Started, session, audio, video, ERROR_UNKNOWN});
    }
    void OnError(const ICaptureSessionObservable* session, ErrorType error) override
    {
        Record({Report::Error, session, nullptr, nullptr, error});
    }
    void OnStopped(const ICaptureSessionObservable* session) override
    {
        Record({Report::Stopped, session, nullptr, nullptr, ERROR_UNKNOWN});
    }

    std::vector<Report> Reports() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    std::vector<Report::Kind> Kinds() const
    {
        std::vector<Report::Kind> kinds;
        for (const auto& report : Reports()) kinds.push_back(report.kind);
        return kinds;
    }
    // Waits until count reports have come.
    void WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return reports.size() >= count; });
    }

    std::function<void(const Report&)> action;  // runs inside every report, after recording

private:
    void Record(const Report& report)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(report);
            changed.notify_all();
        }
        if (action) action(report);
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;  // guarded by mutex
};

// Opens once count threads have arrived; Latch is the one-arrival kind.
class Countdown {
public:
    explicit Countdown(int count) : remaining(count) {}
    void Arrive()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (remaining > 0 && --remaining == 0) changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return remaining == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int remaining;  // guarded by mutex
};

class Latch : public Countdown {
public:
    Latch() : Countdown(1) {}
    void Open() { Arrive(); }
};

class NoEffects final : public Proc::IEffectFactory {
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)
};

// A composite session over the fake back end.
class CompositeSessionTest : public ::testing::Test {
protected:
    // A session over one device per implementation name given, in that order.
    boost::intrusive_ptr<ICaptureSession> Make(const std::vector<std::string>& implNames)
    {
        units.clear();
        for (size_t i = 0; i < implNames.size(); ++i) {
            units.push_back({new FakeDevice("device" + std::to_string(i), implNames[i]), nullptr});
        }
        const CaptureSessionInitializer initializer(units, effects, std::make_shared<Time::IChronometer>(),
                                                    Proc::PixFmt::RGB24);
        return CreateCaptureSession(initializer, factory);
    }

    // Starts session and returns once every sub-session has been told to start.
    void StartAll(ICaptureSession& session, ICaptureSessionObserver* observer)
    {
        Countdown started(static_cast<int>(factory->made.size()));
        for (const auto& sub : factory->made) sub->onStart = [&] { started.Arrive(); };
        session.Start(observer);
        started.Wait();
        for (const auto& sub : factory->made) sub->onStart = nullptr;
    }

    FakeSubSession& Sub(size_t index) { return *factory->made.at(index); }

    boost::intrusive_ptr<::testing::NiceMock<FakeFactory>> factory{new ::testing::NiceMock<FakeFactory>};
    // The initializer refers to both: they outlive it.
    const boost::intrusive_ptr<const Proc::IEffectFactory> effects{new NoEffects};
    std::vector<DeviceUnit> units;
};

}  // namespace Quolin::Grabix::Test
