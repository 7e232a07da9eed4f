/*
 * Tracks where each written value ends in a running byte count, and drops those whose end the sent
 * count has reached. takeUnsentValues counts the rest and starts both counts over.
 */
#include "ByteStreamBacklog.h"

#include <QIODevice>

void ByteStreamBacklog::valueWritten(qint64 bytes)
{
    if (bytes <= 0)
        return;
    bytesQueued_ += bytes;
    unsentValueEnds_.push_back(bytesQueued_);
}

void ByteStreamBacklog::bytesSent(qint64 bytes)
{
    bytesSent_ += bytes;
    forgetSent();
}

void ByteStreamBacklog::forgetSent()
{
    // While the device is open, its own buffer length bounds what left it. This catches bytes that
    // a device such as a serial port reports late.
    if (device_->isOpen())
        bytesSent_ = qMax(bytesSent_, bytesQueued_ - device_->bytesToWrite());
    while (!unsentValueEnds_.empty() && unsentValueEnds_.front() <= bytesSent_)
        unsentValueEnds_.pop_front();
}

qint64 ByteStreamBacklog::length() const
{
    return device_->bytesToWrite();
}

qint64 ByteStreamBacklog::takeUnsentValues()
{
    forgetSent();
    const qint64 count = qint64(unsentValueEnds_.size());
    unsentValueEnds_.clear();
    bytesQueued_ = 0;
    bytesSent_ = 0;
    return count;
}
