// Turns SIGINT and SIGTERM into a Qt signal, so that a stop from outside ends the event
// loop normally and the about-to-quit steps still run. The signal handler only writes one
// byte to a socket pair; a socket notifier reads it on the thread that created the object.
// Thread: create and destroy on the GUI thread; at most one object per process.
#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

class TerminationSignalNotifier : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignalNotifier(QObject *parent = nullptr);
    // Restores the handlers that were installed before.
    ~TerminationSignalNotifier() override;

    // False when the socket pair or a handler could not be set up; the default handling
    // of the signals is then left in place.
    bool isActive() const { return active; }

Q_SIGNALS:
    void terminationRequested(int signal_number);

private:
    static void handleSignal(int signal_number);
    void readSignal();

    static int socketPair[2];
    QSocketNotifier *notifier = nullptr;
    struct sigaction previousInt = {};
    struct sigaction previousTerm = {};
    bool active = false;
};
