// A Qt Modbus TCP server that answers every read with values it has not given before and
// counts the reads: the peer of the benchmarks that measure polling. A register counts 1, 2,
// 3, ... and comes round after 65535, or after period when one is given (values that come
// back sooner).
// Thread: the thread it lives on serves it; reads may be counted from any thread.
#pragma once

#include <QModbusTcpServer>
#include <atomic>

class CountingModbusServer : public QModbusTcpServer
{
public:
    explicit CountingModbusServer(quint16 period = 0) : period_(period) {}

    mutable std::atomic<qint64> reads{0};

protected:
    bool readData(QModbusDataUnit *unit) const override
    {
        for (qsizetype i = 0; i < unit->valueCount(); ++i) {
            next_ = period_ != 0 && next_ >= period_ ? 1 : quint16(next_ + 1);
            unit->setValue(i, next_);
        }
        reads.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

private:
    const quint16 period_;
    mutable quint16 next_ = 0; // server thread only
};
