#pragma once
// TerminalKeys: single key presses on the terminal capture-record runs in, delivered on the
// Qt event loop of the thread that made it. While it lives the terminal hands over each key
// at once and does not echo it (Ctrl-C still interrupts). The terminal is put back as it was
// when the object goes, when the process exits without unwinding, and when it dies of a
// signal (the signal then takes its course).
//
//   TerminalKeys keys([&](char key) { if (key == ' ') recorder.TogglePause(); });
//
// Nothing is changed when stdin is no terminal, or when the process runs in the background
// (changing the terminal would stop it): Active() is false then.
//
// One at a time in a process; made and destroyed on the thread whose event loop reads keys.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <signal.h>

#include <QSocketNotifier>

namespace Quolin::Host {

class TerminalKeys {
public:
    explicit TerminalKeys(std::function<void(char key)> onKey);
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    bool Active() const { return static_cast<bool>(notifier); }
    // Puts the terminal back now, as the destructor does, for a process that ends without
    // unwinding; no key comes after.
    void PutBack();

private:
    void Read();

    std::function<void(char)> onKey;
    std::unique_ptr<QSocketNotifier> notifier;
    std::vector<std::pair<int, struct sigaction>> previous;  // the signals handled, with their old handlers
};

}  // namespace Quolin::Host
