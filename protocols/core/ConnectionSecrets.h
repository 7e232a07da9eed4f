// The secrets of every connection alive (passwords, tokens, keys), for the text the
// program does not write itself: Qt's messages and those of the libraries and drivers it
// loads, which may quote what a peer echoed (a database server quoting the password it was
// sent). The message handler that redacts them is process-wide, so this table is too; each
// connection keeps its own entry current (ProtocolBase::publishSecrets) and takes it away
// when it goes.
// Thread: any thread. One short lock guards the table; nothing is called while it is held,
// so a message logged anywhere (the log writer's thread, the GUI thread) never waits for
// more than the copy of a list.
#pragma once

#include <QStringList>

namespace ConnectionSecrets {

// Replaces the secrets of owner (empty texts are left out; an empty list forgets it).
void set(const void *owner, const QStringList &secrets);
void forget(const void *owner);
// The secrets of every owner, without duplicates.
QStringList all();

} // namespace ConnectionSecrets
