// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal, so that a stop from outside (Ctrl+C, a
// service stop, the terminal closed or a remote session dropped) ends the event loop
// normally and the about-to-quit steps still run. A hang-up that the program was started to
// ignore (nohup) stays ignored. The handlers are installed as the object is made, first thing
// in the run: until listen(), while the run holds nothing yet (a prompt may wait for a line),
// such a signal ends the process at once with exit code 0, as a clean stop would. From then
// on the handler only writes one byte to a socket pair; a socket notifier reads it on the
// thread that created the object, once its event loop runs.
// Thread: create, listen and destroy on the GUI thread (listen once the application object
// exists); at most one object per process.
#pragma once

#include <QObject>
#include <array>
#include <csignal>

class QSocketNotifier;

class TerminationSignalNotifier : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignalNotifier(QObject *parent = nullptr);
    // Restores the handlers that were installed before.
    ~TerminationSignalNotifier() override;

    // From now on each termination signal is told (terminationRequested), in the order they
    // came, instead of ending the process.
    void listen();

Q_SIGNALS:
    void terminationRequested(int signal_number);

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

    static void handleSignal(int signal_number);
    void readSignal();
    void restoreHandlers();

    static int socketPair[2];
    // Set by listen(): the handler tells the signal instead of ending the process.
    static volatile std::sig_atomic_t listening;
    QSocketNotifier *notifier = nullptr;
    // The handlers found before, for the signals this object handles.
    std::array<struct sigaction, kSignals.size()> previous = {};
    std::array<bool, kSignals.size()> handled = {};
};
