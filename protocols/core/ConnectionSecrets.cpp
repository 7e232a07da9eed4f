#include "ConnectionSecrets.h"

#include <QHash>
#include <QMutex>

namespace {

struct Table
{
    QMutex mutex;
    QHash<const void *, QStringList> byOwner;
    // Their union, made at each change so that a reader only copies it.
    QStringList all;
};

// Never destroyed: messages may still be logged while static objects go at exit.
Table &table()
{
    static Table *const instance = new Table;
    return *instance;
}

QStringList unionOf(const QHash<const void *, QStringList> &by_owner)
{
    QStringList all;
    for (const QStringList &secrets : by_owner)
        all += secrets;
    all.removeDuplicates();
    return all;
}

} // namespace

namespace ConnectionSecrets {

void set(const void *owner, const QStringList &secrets)
{
    QStringList kept;
    for (const QString &secret : secrets) {
        if (!secret.isEmpty())
            kept << secret;
    }
    Table &t = table();
    QMutexLocker lock(&t.mutex);
    if (kept.isEmpty()) {
        if (t.byOwner.remove(owner) == 0)
            return;
    } else if (t.byOwner.value(owner) == kept) {
        return;
    } else {
        t.byOwner.insert(owner, kept);
    }
    t.all = unionOf(t.byOwner);
}

void forget(const void *owner)
{
    set(owner, {});
}

QStringList all()
{
    Table &t = table();
    QMutexLocker lock(&t.mutex);
    return t.all;
}

} // namespace ConnectionSecrets
