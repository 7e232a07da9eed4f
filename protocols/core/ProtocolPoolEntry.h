// One worker thread "ProtocolPoolThread" and the names of the connections placed on it.
// Thread: used only by the protocol manager's thread (through ProtocolThreadPool).
#pragma once

#include <QObject>
#include <QStringList>
#include <QThread>
#include <memory>

struct ProtocolPoolEntry
{
    QStringList names;
    std::shared_ptr<QThread> thread;
    int capacity = 50;

    ProtocolPoolEntry();

    bool IsEmpty() const;
    bool IsFull() const;
    void StartThread();
    void StopThread();
    void AddProtocol(const QString &name, QObject *protocol);
    bool RenameProtocol(const QString &old_name, const QString &new_name);
    // Moves the object back to target (blocking while its thread runs the move) and drops
    // the name; stops the thread when no name is left.
    void ReleaseProtocol(const QString &name, QObject *protocol, QThread *target);
};
