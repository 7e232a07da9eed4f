// What a connection wrote to a byte-stream peer (a socket, a serial port) and the device has
// not yet handed to the system: its bytes, limited by FlowLimits::peerQueueBytes, and the
// values they hold, so that values still unsent when the connection ends are counted.
// A value counts as sent once its last byte left the device's write buffer. Some devices
// report bytes they handed to the system late (a serial port, at its next chance to write),
// so while the device is open its buffer's length says what left it.
// Thread: used by its connection on the connection's thread only; the device must outlive it.
#pragma once

#include <QByteArray>
#include <deque>

class QIODevice;

class ByteStreamBacklog
{
public:
    explicit ByteStreamBacklog(const QIODevice *device) : device_(device) {}

    // The device took a value of this many bytes (its write() answer; nothing is noted for
    // zero or less).
    void valueWritten(qint64 bytes);
    // The device's bytesWritten: that many bytes left its buffer.
    void bytesSent(qint64 bytes);
    // Bytes waiting in the device's buffer.
    qint64 length() const;
    // As many bytes wait as limit_bytes or more: no value should be written for now.
    bool full(qint64 limit_bytes) const { return length() >= limit_bytes; }
    // Values written and not completely sent; they are forgotten (the connection ends or
    // lets go of its device's buffer). Take them before the device is closed.
    qint64 takeUnsentValues();

private:
    // Forgets the values whose last byte left the device.
    void forgetSent();

    const QIODevice *device_;
    // Where each value written and not yet sent ends, in bytes written since the last
    // takeUnsentValues(); oldest first.
    std::deque<qint64> unsentValueEnds_;
    qint64 bytesQueued_ = 0;
    qint64 bytesSent_ = 0;
};
