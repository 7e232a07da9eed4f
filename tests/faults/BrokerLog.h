// The order in which a mosquitto broker handled the messages of one topic, with the author
// of each, read from the broker's own log ("log_type all", the runs of a restarted broker one
// after the other) and the payloads a subscriber that never missed a message received: the
// log names who published and to whom each message went, never what it said; the
// subscriber's messages are in the same order, so the n-th message sent to it is the n-th it
// received. Also whether the program could have seen each message: it was sent to the
// program's client and that session sent the broker something after it (a message sent
// just before a session was cut may never have been read).
// Thread: any; a plain function of its input.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class BrokerLog
{
public:
    struct Message
    {
        QString author;    // the client id that published it
        QByteArray text;   // null when the subscriber did not get it
        bool retained = false;
        bool toProgram = false;   // sent to the program's client (live, or as the kept copy)
        bool seenByProgram = false;
    };

    // log: the broker's log; observed: what the subscriber observer received of topic.
    static BrokerLog read(const QString &log, const QList<QByteArray> &observed, const QString &topic,
                            const QString &program, const QString &observer);

    QList<Message> messages;
    // Empty when the subscriber's messages and the log agree; else what differs.
    QString mismatch;
};
