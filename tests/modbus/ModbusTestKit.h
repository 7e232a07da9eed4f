// Helpers of the Modbus tests: connection data, reading a connection's state through its
// futures, the event log, and the independent peers (pymodbus, mbpoll).
// Thread: the test's main thread only.
#pragma once

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>
#include <memory>

#include "ProtocolManager.h"
#include "TestSupport.h"

namespace ModbusTestKit {

inline TagData tag(const QString &name, int register_type, int address, int id = 0)
{
    TagData tag;
    tag.name = name;
    tag.customData.insert(QStringLiteral("RegisterType"), register_type);
    tag.customData.insert(QStringLiteral("Address"), address);
    if (id)
        tag.customData.insert(QStringLiteral("Id"), id);
    return tag;
}

inline ProtocolData connection(const QString &name, const QVariantMap &settings, const QList<TagData> &tags)
{
    ProtocolData data;
    data.name = name;
    data.customData = settings;
    for (const TagData &t : tags)
        data.SetTag(t);
    return data;
}

// Table sizes every server of the tests uses.
inline QVariantMap serverTables()
{
    return {{"Coils", 100}, {"Discretes", 100}, {"Holdings", 100}, {"Inputs", 100}};
}

inline ProtocolData properties(const ProtocolManager &manager, const QString &name)
{
    const auto protocol = manager.Protocol(name);
    if (!protocol)
        return ProtocolData();
    QFuture<ProtocolData> future = protocol->GetProperties();
    future.waitForFinished();
    return future.result();
}

inline QString value(const ProtocolManager &manager, const QString &name, const QString &tag)
{
    return properties(manager, name).tags.value(tag).value;
}

inline int status(const ProtocolManager &manager, const QString &name)
{
    return properties(manager, name).status;
}

inline bool publish(const ProtocolManager &manager, const QString &name, const QString &tag, const QString &text)
{
    QFuture<bool> future = manager.Protocol(name)->Publish(tag, text, QStringLiteral("Test::source"));
    future.waitForFinished();
    return future.result();
}

// Test mode, and no event log left from an earlier run; call before anything logs.
inline void startWithEmptyLog()
{
    QStandardPaths::setTestModeEnabled(true);
    QDir(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("logs")))
        .removeRecursively();
}

// Today's event log lines of one connection (the writer flushes every few seconds).
inline QStringList logLines(const QString &connection)
{
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                             .filePath(QStringLiteral("logs/daily/%1.log")
                                           .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString marker = QStringLiteral("[protocol name %1]").arg(connection);
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.contains(marker))
            lines.append(line);
    }
    return lines;
}

inline bool logged(const QString &connection, const QString &text)
{
    const QStringList lines = logLines(connection);
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.contains(text); });
}

// Waits for the log writer, which flushes on its own timer.
#define QF_VERIFY_LOGGED(connection, text) \
    QTRY_VERIFY2_WITH_TIMEOUT(ModbusTestKit::logged(connection, text), qPrintable(text), 15000)

// Statuses announced by the manager's connections, in order.
class StatusLog : public QObject
{
public:
    explicit StatusLog(ProtocolManager &manager)
    {
        connect(&manager, &ProtocolManager::ProtocolStatusChanged, this,
                [this](const QString &name, const QString &value, bool user) { entries.append({name, value, user}); });
    }
    struct Entry
    {
        QString name;
        QString value;
        bool userRequested = false;
    };
    int count(const QString &name, const QString &value) const
    {
        return int(std::count_if(entries.cbegin(), entries.cend(),
                                 [&](const Entry &e) { return e.name == name && e.value == value; }));
    }
    Entry last(const QString &name) const
    {
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            if (it->name == name)
                return *it;
        }
        return Entry();
    }
    QList<Entry> entries;
};

// What every Modbus test function starts from: a protocol manager, the statuses its
// connections announce, and connection names unique to the running test function and row
// (the event log is shared by all of them). Call setUp from init() and tearDown from cleanup().
class ManagerFixture
{
public:
    void setUp()
    {
        // A row of a table has names of its own: its counts in the log are its own.
        QString test = QString::fromLatin1(QTest::currentTestFunction());
        if (const char *row = QTest::currentDataTag())
            test += QStringLiteral("(%1)").arg(QString::fromLatin1(row));
        master = test + QStringLiteral(".Master");
        slave = test + QStringLiteral(".Slave");
        manager = new ProtocolManager;
        statuses = new StatusLog(*manager);
    }
    void tearDown()
    {
        delete statuses;
        delete manager;
    }
    void create(ProtocolType type, const ProtocolData &data)
    {
        manager->CreateProtocol(data.name, type, data);
        QVERIFY(manager->Protocol(data.name));
    }
    void connectAndWait(const QString &name)
    {
        const int before = statuses->count(name, "Connected");
        manager->Protocol(name)->Connect();
        QTRY_COMPARE_WITH_TIMEOUT(statuses->count(name, "Connected"), before + 1, 10000);
        QCOMPARE(status(*manager, name), 1);
    }

    ProtocolManager *manager = nullptr;
    StatusLog *statuses = nullptr;
    QString master;
    QString slave;
};

// The pymodbus TCP server of pymodbus_server.py on 127.0.0.1:port.
class PymodbusServer
{
public:
    explicit PymodbusServer(quint16 port) : port_(port) {}
    ~PymodbusServer() { stop(); }

    // options: further options of pymodbus_server.py ("--print-writes").
    bool start(const QStringList &options = {})
    {
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(QStringLiteral("/usr/bin/python3"),
                        QStringList{QDir(TestSupport::sourceDir()).filePath(QStringLiteral("tests/modbus/pymodbus_server.py")),
                                    QStringLiteral("--port"), QString::number(port_)}
                            + options);
        if (!process_->waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains("READY")) {
            if (!process_->waitForReadyRead(15000))
                return false;
            out += process_->readAllStandardOutput();
        }
        return true;
    }
    void stop()
    {
        if (!process_)
            return;
        process_->kill();
        process_->waitForFinished(10000);
        process_.reset();
    }
    quint16 port() const { return port_; }
    // The server process (to stop it with a signal, or to read what it printed).
    QProcess *process() const { return process_.get(); }

private:
    quint16 port_;
    std::unique_ptr<QProcess> process_;
};

// mbpoll's options for one request to a table ("0" coils, "1" discrete inputs, "3" input
// registers, "4" holding registers) of a unit from PDU address reference on: a read of
// count values, or with count 0 a write of the values given after the peer.
inline QStringList mbpollRequest(const QString &table, int unit, int reference, int count = 1)
{
    QStringList args{"-a", QString::number(unit), "-t", table, "-r", QString::number(reference), "-0", "-1"};
    if (count)
        args << "-c" << QString::number(count);
    return args;
}

// Runs mbpoll once; ok is false when it reports a failure (no answer, an exception).
struct MbpollRun
{
    bool ok = false;
    QString output;
};
inline MbpollRun mbpoll(const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mbpoll"), args);
    const bool finished = process.waitForFinished(20000);
    return MbpollRun{finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                     QString::fromLocal8Bit(process.readAll())};
}

// The values of an mbpoll read, by reference number ("[10]: 	1234").
inline QMap<int, int> mbpollValues(const MbpollRun &run)
{
    const QString &output = run.output;
    QMap<int, int> values;
    static const QRegularExpression line(QStringLiteral("^\\[(\\d+)\\]:\\s+(-?\\d+)"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const auto match = it.next();
        values.insert(match.captured(1).toInt(), match.captured(2).toInt());
    }
    return values;
}

} // namespace ModbusTestKit
