// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal, so that a stop from outside (Ctrl+C, a
// service stop, the terminal closed or a remote session dropped) ends the event loop
// normally and the about-to-quit steps still run. A hang-up that the program was started to
// ignore (nohup) stays ignored. The signal handler only writes one byte to a socket pair; a
// socket notifier reads it on the thread that created the object.
// Thread: create and destroy on the GUI thread; at most one object per process.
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

Q_SIGNALS:
    void terminationRequested(int signal_number);

private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

    static void handleSignal(int signal_number);
    void readSignal();
    void restoreHandlers();

    static int socketPair[2];
    QSocketNotifier *notifier = nullptr;
    // The handlers found before, for the signals this object handles.
    std::array<struct sigaction, kSignals.size()> previous = {};
    std::array<bool, kSignals.size()> handled = {};
};
