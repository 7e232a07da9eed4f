// Records every message that Qt's logging prints while installed, from any thread, and
// passes each on to the handler that was installed before. Tests use it to check what was
// printed (for instance that a secret never was).
// Thread: install() and uninstall() on the test's main thread; messages() anywhere.
#pragma once

#include <QList>
#include <QStringList>

namespace MessageCapture {

void install();
void uninstall();
QStringList messages();

// A message with its level and its logging category ("default" for uncategorised ones).
struct Entry
{
    QtMsgType type;
    QString category;
    QString text;
};
QList<Entry> entries();

} // namespace MessageCapture
