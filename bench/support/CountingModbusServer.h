// A Qt Modbus TCP server that answers every read with values it has not given before and
// counts the reads: the peer of the benchmarks that measure polling.
// Thread: the thread it lives on serves it; reads may be counted from any thread.
#pragma once

#include <QModbusTcpServer>
#include <atomic>

class CountingModbusServer : public QModbusTcpServer
{
public:
    mutable std::atomic<qint64> reads{0};

protected:
    bool readData(QModbusDataUnit *unit) const override
    {
        for (qsizetype i = 0; i < unit->valueCount(); ++i)
            unit->setValue(i, ++next_);
        reads.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

private:
    mutable quint16 next_ = 0; // server thread only
};
