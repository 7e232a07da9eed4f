// Passes every message of Qt's logging through the secrets of every connection
// (ConnectionSecrets) before the handler installed before it writes it: the program's own
// lines redact their secrets already, but Qt, its SQL drivers and other libraries write
// what a peer sends them as it is (a database server that quotes the password it was sent
// in its errors). Secrets are found in every form PeerText::redacted knows (as typed,
// Base64 of "user:password", percent-encoded, JSON-escaped).
// Thread: construct and destroy on the main thread, around the program's run (the object
// installs the handler and puts the one before it back). The handler runs on whatever
// thread logs: it takes only ConnectionSecrets' short lock and never waits for another
// thread, so it neither blocks on the GUI thread nor orders locks with the log writer.
#pragma once

#include <QString>
#include <QtGlobal>

class WarningRedaction
{
public:
    WarningRedaction();
    ~WarningRedaction();
    WarningRedaction(const WarningRedaction &) = delete;
    WarningRedaction &operator=(const WarningRedaction &) = delete;

    // message as the handler passes it on.
    static QString redacted(const QString &message);

private:
    QtMessageHandler previous;
};
