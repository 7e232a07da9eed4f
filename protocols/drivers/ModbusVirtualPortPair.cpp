#include "ModbusVirtualPortPair.h"

#include <QDir>
#include <QTemporaryDir>

ModbusVirtualPortPair::ModbusVirtualPortPair(int timeout_ms) : timeout_ms_(timeout_ms)
{
    folder_ = std::make_unique<QTemporaryDir>(
        QDir(SerialPortPair::runtimeFolder()).filePath(QStringLiteral("modbus-rtu-XXXXXX")));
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
    // One socat process carries both ends; its removal takes the two ports together.
    pair_.remove(timeout_ms_);
}
