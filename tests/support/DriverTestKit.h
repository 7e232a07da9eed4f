// Runs one connection object on its own worker thread the way the protocol manager does,
// records what it announces, and reads back the events it logged.
// Thread: used on the test's main thread; announcements are queued to it, so the records
// are read and written there only.
#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <functional>
#include <QtTest>

#include "LogManager.h"
#include "ProtocolBase.h"

class DriverTestKit
{
public:
    DriverTestKit()
    {
        worker.setObjectName(QStringLiteral("ProtocolPoolThread"));
        worker.start();
    }
    ~DriverTestKit()
    {
        destroy();
        worker.quit();
        worker.wait();
    }

    // Once per test program, before any connection logs: the log service belongs to the
    // main thread.
    static void prepareLogs()
    {
        QStandardPaths::setTestModeEnabled(true);
        LogManager::instance();
    }

    // A connection name of this run for the current test row, so that its log folder holds
    // only this run's events.
    static QString connectionName()
    {
        static const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
        return QString::fromLatin1(QTest::currentTestFunction()) + u'/' + QString::fromLatin1(QTest::currentDataTag())
            + u'/' + run;
    }

    // A series of three quick attempts, then one every 300 ms: the whole reconnection of a
    // peer that stays away, within a second.
    static ReconnectTiming shortSeries()
    {
        ReconnectTiming timing;
        timing.firstMs = 10;
        timing.offlineMs = 10;
        timing.baseMs = 20;
        timing.stepMs = 0;
        timing.maxMs = 20;
        timing.maxAttempts = 3;
        timing.steadyMs = 300;
        return timing;
    }

    // Creates the connection through the type registry and moves it to the worker thread.
    ProtocolBase *create(ProtocolType type, const ProtocolData &data)
    {
        const auto factory = ProtocolIf::Factories().value(type);
        if (!factory)
            return nullptr;
        connection = static_cast<ProtocolBase *>(factory(data, nullptr));
        ReconnectTiming quick;
        quick.firstMs = 10;
        quick.baseMs = 50;
        quick.stepMs = 0;
        quick.maxMs = 50;
        quick.maxAttempts = 200;
        connection->setReconnectTiming(quick);
        connection->setNetworkOnlineCheck([] { return true; });
        QObject::connect(connection, &ProtocolIf::ValueChanged, &context,
                         [this](const QString &, const QString &tag, const QString &value,
                                const std::optional<QString> &) { values.append(tag + u'=' + value); },
                         Qt::QueuedConnection);
        QObject::connect(connection, &ProtocolIf::ProtocolStatusChanged, &context,
                         [this](const QString &, const QString &status, bool user_requested) {
                             statuses.append(user_requested ? status + QStringLiteral("(user)") : status);
                         },
                         Qt::QueuedConnection);
        connection->moveToThread(&worker);
        return connection;
    }

    // Deletes the connection on its own thread.
    void destroy()
    {
        if (!connection)
            return;
        ProtocolBase *doomed = connection;
        connection = nullptr;
        QMetaObject::invokeMethod(doomed, [doomed] { delete doomed; }, Qt::BlockingQueuedConnection);
    }

    ProtocolData properties() const
    {
        QFuture<ProtocolData> future = connection->GetProperties();
        future.waitForFinished();
        return future.result();
    }

    // Event lines logged for a connection ("[ERROR] message (code=.. details=..)" parts).
    static QStringList loggedLines(const QString &connection_name)
    {
        const QDir dir(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                           .filePath(QStringLiteral("logs/protocols/phex_")
                                     + QString::fromLatin1(connection_name.toUtf8().toHex())));
        QStringList lines;
        for (const QString &name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly | QIODevice::Text))
                lines += QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        }
        return lines;
    }
    // Logs a marker under the connection's name and waits until it is on disk. Events the
    // connection logged before the test saw their effects are queued ahead of it, so the
    // counts read afterwards are final.
    static bool waitForLogMarker(const QString &connection_name)
    {
        const QString marker = QStringLiteral("end of test marker");
        LogManager::instance().logError(connection_name, QStringLiteral("TEST"), marker);
        return QTest::qWaitFor([&] { return countLogged(connection_name, marker) == 1; }, 15000);
    }
    static int countLogged(const QString &connection_name, const QString &needle)
    {
        const QStringList lines = loggedLines(connection_name);
        return int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.contains(needle); }));
    }

    // Values the connection counted as dropped in its "Values dropped" lines, in all or for
    // one reason ("peer_queue_full", ...).
    static qint64 droppedLogged(const QString &connection_name, const QString &reason = QStringLiteral("dropped"))
    {
        const QRegularExpression count(QStringLiteral("Values dropped \\(code=VALUES_DROPPED details=.*\\b%1=(\\d+)")
                                           .arg(QRegularExpression::escape(reason)));
        qint64 total = 0;
        for (const QString &line : loggedLines(connection_name))
            total += count.match(line).captured(1).toLongLong();
        return total;
    }

    // What a connection counted as dropped against the values missing at its peer: fed less
    // delivered (none delivered twice).
    struct LossCounts
    {
        qint64 counted = 0;
        qint64 atMost = 0;   // unconfirmed_at_most
        qint64 lostPeer = 0; // counted with the reasons of a lost peer: lost at most, peer_lost, not_connected
        qint64 missing = 0;
        QString figures;
        // Every value missing is counted, with the reasons of a lost peer only; the count
        // exceeds the missing by no more than the values lost at most (they may have arrived).
        bool lostPeerOnly() const
        {
            return counted - atMost <= missing && missing <= counted && counted == lostPeer;
        }
    };
    static LossCounts lossCounts(const QString &connection_name, qint64 fed, qint64 delivered)
    {
        LossCounts counts;
        counts.counted = droppedLogged(connection_name);
        counts.atMost = droppedLogged(connection_name, QStringLiteral("unconfirmed_at_most"));
        counts.lostPeer = counts.atMost + droppedLogged(connection_name, QStringLiteral("peer_lost"))
                          + droppedLogged(connection_name, QStringLiteral("not_connected"));
        counts.missing = fed - delivered;
        counts.figures = QStringLiteral("fed %1, delivered %2, counted %3 (at most %4)")
                             .arg(fed)
                             .arg(delivered)
                             .arg(counts.counted)
                             .arg(counts.atMost);
        return counts;
    }

    // The tags both wire tests use: "a" and "b" on the variable temp, "c" on hum, "done"
    // on done (the end-of-row marker) and "bare" without a variable.
    static void addTags(ProtocolData &data)
    {
        const QList<QPair<QString, QString>> tags = {{"a", "temp"}, {"b", "temp"}, {"c", "hum"}, {"done", "done"}};
        for (const auto &[tag_name, variable] : tags) {
            TagData tag;
            tag.name = tag_name;
            tag.customData.insert(QStringLiteral("Variable"), variable);
            data.SetTag(tag);
        }
        TagData bare;
        bare.name = QStringLiteral("bare");
        data.SetTag(bare);
    }

    // Rows of the receiving tests of both wire formats: the peer's chunks, with '$' standing
    // for the frame end and '~' for the other line-end byte, and the updates expected.
    static void addFramingRows(char end, char other)
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("expected");
        const auto row = [&](const char *name, QByteArrayList chunks, const QStringList &expected) {
            for (QByteArray &chunk : chunks)
                chunk.replace('$', end).replace('~', other);
            QTest::newRow(name) << chunks << expected;
        };
        row("split over reads", {"{\"te", "mp\":\"2", "1.5\"}$"}, {"a=21.5", "b=21.5"});
        row("two in one read", {"{\"hum\":\"40\"}${\"temp\":\"1\"}$"}, {"c=40", "a=1", "b=1"});
        row("CR LF endings", {"{\"hum\":\"40\"}\r\n", "{\"hum\":\"41\"}\r\n"}, {"c=40", "c=41"});
        row("the other line end alone ends nothing", {"{\"hum\":\"40\"}~{\"hum\":\"41\"}$"}, {});
        row("bad ones skipped, later ones kept", {"not json$[1,2]$   ${\"hum\":\"7\"}$"}, {"c=7"});
        row("members: unknown ignored, number, boolean, null skipped",
            {"{\"Temp\":\"x\",\"hum\":true,\"nobody\":\"y\",\"temp\":21.5}${\"hum\":null}$"},
            {"c=true", "a=21.5", "b=21.5"});
    }

    // Sends the row's chunks, then the marker; updates are made in arrival order, so once
    // the marker's is in, every update before it is too.
    void checkFramingRow(const std::function<void(const QByteArray &)> &send, char end)
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        for (const QByteArray &chunk : chunks)
            send(chunk);
        send(QByteArray("{\"done\":\"1\"}") + end);
        QTRY_VERIFY(values.contains("done=1"));
        values.removeAll("done=1");
        QCOMPARE(values, expected);
    }

    QThread worker;
    QObject context;
    ProtocolBase *connection = nullptr;
    QStringList values;   // "tag=value" of every ValueChanged, in order
    QStringList statuses; // every status, "(user)" appended when the user asked for it
};
