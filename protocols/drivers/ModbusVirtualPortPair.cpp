/*
 * Makes a serial port pair in a fresh private folder and publishes the master end as a symbolic
 * link at a per-connection path, guarded by a lock file; publishFor does nothing unless the
 * constructor succeeded.
 */
#include "ModbusVirtualPortPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include "ConnectionFileName.h"

ModbusVirtualPortPair::ModbusVirtualPortPair(int timeout_ms) : timeout_ms_(timeout_ms)
{
    folder_ = std::make_unique<QTemporaryDir>(
        QDir(SerialPortPair::runtimeFolder()).filePath(QStringLiteral("modbus-rtu-XXXXXX")));
    // On any failure the folder is dropped and server_port_ stays empty, which is what isValid
    // reads.
    if (!folder_->isValid()) {
        error_ = folder_->errorString();
        folder_.reset();
        return;
    }
    const QDir dir(folder_->path());
    if (!pair_.create(dir.filePath(QStringLiteral("COM100")), dir.filePath(QStringLiteral("COM101")), timeout_ms_)) {
        error_ = pair_.error();
        folder_.reset();
        return;
    }
    server_port_ = pair_.firstPort();
    master_port_ = pair_.secondPort();
}

ModbusVirtualPortPair::~ModbusVirtualPortPair()
{
    // The link and its lock go before the pair; folder_, declared before pair_, is destroyed only
    // after pair_.
    unpublish();
    // One socat process carries both ends; its removal takes the two ports together.
    pair_.remove(timeout_ms_);
}

QString ModbusVirtualPortPair::portsFolder()
{
    const QString folder = QDir(SerialPortPair::runtimeFolder()).filePath(QStringLiteral("ports"));
    QDir().mkpath(folder);
    return folder;
}

QString ModbusVirtualPortPair::fixedPortPath(const QString &connection_name)
{
    return QDir(portsFolder()).filePath(ConnectionFileName::of(connection_name, QStringLiteral("modbus_rtu_server")));
}

bool ModbusVirtualPortPair::publishFor(const QString &connection_name)
{
    if (!isValid())
        return false;
    const QString path = fixedPortPath(connection_name);
    // Already published at this path and the link still stands: the lock is held from before, so
    // nothing is redone.
    if (path == published_ && QFileInfo(path).isSymLink())
        return true;
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    // A lock whose owner is no longer running is taken over.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        error_ = QStringLiteral("%1 is in use by another running copy of the program").arg(path);
        return false;
    }
    // The pseudo-terminal itself, so the link does not depend on the pair's private folder.
    const QString device = QFileInfo(master_port_).symLinkTarget();
    const QFileInfo existing(path);
    // exists() follows the link, so a dangling link left by an ended copy is caught only by
    // isSymLink().
    if (existing.isSymLink() || existing.exists())
        QFile::remove(path);
    // On failure the new lock is destroyed with this scope, which frees the name again.
    if (device.isEmpty() || !QFile::link(device, path)) {
        error_ = QStringLiteral("could not make the link %1").arg(path);
        return false;
    }
    unpublish();
    published_ = path;
    published_lock_ = std::move(lock);
    return true;
}

void ModbusVirtualPortPair::unpublish()
{
    // The link is removed before the lock is released, so a copy that takes the name next cannot
    // have its fresh link deleted here.
    if (!published_.isEmpty())
        QFile::remove(published_);
    published_.clear();
    published_lock_.reset();
}
