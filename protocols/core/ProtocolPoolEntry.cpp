/*
 * Bookkeeping for one pool worker thread. AddProtocol moves an object onto the thread and records
 * its name, and StartThread runs the thread once a name is present. ReleaseProtocol hands the
 * object to another thread and stops this one when its last name goes. IsFull compares the name
 * count with capacity, which the pool may lower to 1.
 */
#include "ProtocolPoolEntry.h"

#include <QDeadlineTimer>
#include <QMetaObject>

ProtocolPoolEntry::ProtocolPoolEntry() : thread(std::make_shared<QThread>())
{
    thread->setObjectName(QStringLiteral("ProtocolPoolThread"));
}

bool ProtocolPoolEntry::IsEmpty() const
{
    return names.isEmpty();
}

bool ProtocolPoolEntry::IsFull() const
{
    return names.size() >= capacity;
}

void ProtocolPoolEntry::StartThread()
{
    // An entry without names leaves its thread idle, and the isRunning check keeps an already
    // running thread from being started again.
    if (!names.isEmpty() && !thread->isRunning())
        thread->start(QThread::InheritPriority);
}

void ProtocolPoolEntry::StopThread()
{
    if (thread->isRunning()) {
        thread->quit();
        thread->wait(QDeadlineTimer(QDeadlineTimer::Forever));
    }
}

void ProtocolPoolEntry::AddProtocol(const QString &name, QObject *protocol)
{
    if (IsFull())
        return;
    names.append(name);
    if (protocol)
        protocol->moveToThread(thread.get());
}

bool ProtocolPoolEntry::RenameProtocol(const QString &old_name, const QString &new_name)
{
    if (old_name == new_name)
        return true;
    if (!names.contains(old_name) || names.contains(new_name))
        return false;
    names.removeAll(old_name);
    names.append(new_name);
    return true;
}

void ProtocolPoolEntry::ReleaseProtocol(const QString &name, QObject *protocol, QThread *target)
{
    if (names.contains(name)) {
        if (protocol && target && protocol->thread() != target) {
            // The queued move needs this thread's event loop running, or the blocking call below
            // would never return.
            if (!thread->isRunning())
                thread->start(QThread::InheritPriority);
            // A blocking queued call to the caller's own thread would deadlock, so the move runs
            // in place when the object already lives on the calling thread.
            const Qt::ConnectionType type =
                protocol->thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
            QMetaObject::invokeMethod(protocol, "MoveToThreadSlot", type, Q_ARG(QThread *, target));
        }
        names.removeAll(name);
    }
    if (names.isEmpty())
        StopThread();
}
