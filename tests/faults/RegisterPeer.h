// A Modbus TCP server holding the register at the far end of a link (the pymodbus server of
// tests/modbus, holding register 0 of unit 1): values arise there when the test sets them,
// each with a number of the test's (texts may come back: a register toggles), and it tells in
// one ordered stream every value set, every value a client wrote, every value a client was
// given by a read (which value that was: the one set last, or one written), and every client
// connection that ended. A read counts as taken by the client once that connection read
// again after it (the client reads one cycle at a time; an answer cut off with its connection
// may never have arrived, and a write may have left before it came), and only when it surely
// changed what the client had: the read it surely had before gave another text, and every
// read or write since with the read's text was of the same value. Answers that come right
// after a hang or a slow link may be to requests the client gave up on, and are nobody's for
// sure.
// Thread: the test's main thread only.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QString>

class RegisterPeer
{
public:
    struct Event
    {
        enum class Kind { Set, Write, Read, Closed };
        Kind kind = Kind::Set;
        int value = 0;  // the register's content
        int seq = 0;    // Set: the value's number; Read: the number of the value read (0: one written)
        qint64 ms = 0;  // when the test heard of it
    };

    RegisterPeer() { clock_.start(); }
    ~RegisterPeer();

    // Starts the server on port, register 0 holding value number seq of content first;
    // empty or why it did not.
    QString start(quint16 port, int seq, int first);
    // Kills the server (SIGKILL); restart() starts it again on its port holding what it held
    // (no value set: the events go on as they were).
    void kill();
    QString restart();
    quint16 port() const { return port_; }
    // Sets value number seq, of content value (numbers rise).
    void set(int seq, int value);
    // SIGSTOP / SIGCONT: a server that hangs and goes on.
    bool pause();
    bool resume();

    // Every event so far, in the server's order (reads a write answered with left out).
    QList<Event> events();
    // The contents of the values clients were given by a read they then went on from, in order.
    QList<int> taken();
    // The same, each with its number and the place of its read among the events.
    struct Taken
    {
        int value = 0;
        int at = 0;
        int seq = 0;
    };
    QList<Taken> takenAt();
    // The answers from now on, for a while, may be to requests the client gave up on (they
    // waited in a hang or on a slow link): reads answered then are nobody's for sure.
    void answersMayBeLate();
    // takenAt() of events, with the moments of answersMayBeLate().
    static QList<Taken> takenFrom(const QList<Event> &events, const QList<qint64> &late_from);
    static constexpr qint64 kLateAnswersMs = 2000; // a busy machine hears them late
    // The content it holds now (the last set or written).
    int holds();
    // The number of the value it holds now (0: one written).
    int holdsSeq();

private:
    void readOutput();

    QProcess process_;
    QByteArray pending_;
    QList<Event> events_;
    QList<int> settingSeqs_; // numbers of the values asked to be set, not yet told set
    int heldSeq_ = 0;
    QList<qint64> lateFrom_; // moments of answersMayBeLate()
    QElapsedTimer clock_;
    bool paused_ = false;
    bool ready_ = false;
    bool listening_ = false;
    bool restoring_ = false; // the next value set restores what the server held
    quint16 port_ = 0;
};
