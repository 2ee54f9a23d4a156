#pragma once
// TerminalKeys: single key presses on the terminal capture-record runs in, delivered on the
// Qt event loop of the thread that made it. While the process is in the terminal's foreground
// the terminal hands over each key at once and does not echo it (Ctrl-C still interrupts).
// The terminal is put back as it was when the object goes, when the process exits without
// unwinding, when it dies of a signal (the signal then takes its course), and when it is
// stopped (Ctrl-Z): the shell gets the terminal as it gave it.
//
//   TerminalKeys keys([&](char key) { if (key == ' ') recorder.TogglePause(); });
//
// In the background (started with &, or after Ctrl-Z and bg) the terminal is the shell's:
// nothing is read from it or changed, since either would stop the process (SIGTTIN,
// SIGTTOU). Back in the foreground (fg), the keys take it again. Nothing at all happens when
// stdin is no terminal.
//
// One at a time in a process; made and destroyed on the thread whose event loop reads keys.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <signal.h>

#include <QSocketNotifier>
#include <QTimer>

namespace Quolin::Host {

class TerminalKeys {
public:
    explicit TerminalKeys(std::function<void(char key)> onKey);
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    // Puts the terminal back now, as the destructor does, for a process that ends without
    // unwinding; no key comes after.
    void PutBack();
    // Puts the terminal back as the signal handlers do, for a process that ends from one:
    // async-signal-safe, any thread.
    static void PutBackAtOnce();

private:
    // Takes the terminal when the process is in the foreground and it is not taken, or was
    // taken before the process went to the background; lets it be otherwise.
    void Follow();
    void Take();
    void Read();

    std::function<void(char)> onKey;
    std::unique_ptr<QSocketNotifier> notifier;  // null when stdin is no terminal
    QTimer follow;                              // looks whether the process is in the foreground
    bool wasForeground = false;
    bool ended = false;  // the terminal hung up, or PutBack
    std::vector<std::pair<int, struct sigaction>> previous;  // the signals handled, with their old handlers
};

}  // namespace Quolin::Host
