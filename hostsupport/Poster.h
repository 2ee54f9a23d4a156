#pragma once
// Poster: hands calls from any thread to the thread that made it, where its Qt event loop runs
// them in the order posted. The plug-in's reports come on threads of its own; a host posts each
// to its Qt thread and does the work there.
//
//   HostSupport::Poster poster;                 // on the Qt thread
//   poster.Post([this, text] { Show(text); });  // from any thread; runs on the Qt thread
//
// Calls not run yet when the poster goes are dropped: a call posted by a report never reaches
// a host object that has gone, provided the poster goes first (declare it after what its calls
// touch) and the threads that post have been stopped by then.
//
// Threads: Post from any thread; make and destroy the poster on the Qt thread.

#include <functional>

#include <QObject>

namespace Quolin::HostSupport {

class Poster {
public:
    Poster() = default;
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    void Post(std::function<void()> call) const;

private:
    mutable QObject context;  // posted calls run in its thread and die with it
};

}  // namespace Quolin::HostSupport
