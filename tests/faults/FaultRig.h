// Runs one fault schedule over the real program and real peers and judges what every end went
// through. The program (its headless run, as a child process, on a configuration made here)
// links:
//   - register r1 (a Modbus TCP client polling a pymodbus server) both ways with the SQL tag
//     "flow" (PostgreSQL or MariaDB, as the schedule says, its buffer on), which passes every
//     stored value onward to the OPC UA client tag "label" (a node-opcua server): one-way,
//     onward (r1 -> flow -> label) and two-way;
//   - register r2 (another pymodbus server) both ways with the MQTT tag "t" (mosquitto), where
//     another client publishes too (where the schedule says, a broker that keeps its retained
//     copies and sessions on disk across its restarts);
//   - where the schedule says, r1 one-way to a REST service and a raw TCP peer too (FanOutEnds),
//     and to the program's own Modbus TCP server and OPC UA server, each read by a reader the
//     rig runs (ServerEnds).
//   - where the schedule says, a node of the OPC UA server, its values set by the rig, one-way to
//     an SQL table of its own (OPC UA as a source).
// Every connection reaches its peer through a cutting proxy of its own. Values arise at both
// registers at the schedule's pace, numbered per register in the order they arise; the steps
// of the schedule come at their moments; after the flow every fault is ended, the ends are
// given time to settle (waiting for the last value, not for a time), the program is stopped,
// and the ends' histories, the broker's order and the program's "Values dropped" counts go to
// the HistoryChecker.
// The SQL servers are started once per rig and kept for its runs (each run gets a new table);
// the other peers are new for each run.
// Thread: the test's (or benchmark's) main thread only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "FaultSchedule.h"

class SqlTestServer;

class FaultRig
{
public:
    // program: the program to run.
    explicit FaultRig(QString program);
    ~FaultRig();

    struct Outcome
    {
        // Empty when the run could be made; else why not (a peer missing or not starting),
        // which is no verdict on the program.
        QString notRun;
        QStringList failures;   // promises broken (see HistoryChecker)
        QStringList trace;      // the schedule as run, and what each end went through
        int values = 0;         // values that arose at the registers and from the other client
    };
    Outcome run(const FaultSchedule &schedule);

    // The configuration of a link to tag of the connection named protocol, and of a connection
    // of one tag (buffering while disconnected, in a buffer of buffer_size).
    static QJsonObject link(const QString &protocol, const QString &tag);
    static QJsonObject connection(const QString &type, const QJsonObject &settings, const QString &tag,
                                  const QJsonObject &tag_data, const QJsonArray &links, int buffer_size);

private:
    class Run;
    std::shared_ptr<SqlTestServer> sqlServer(bool maria_db, QString *why);

    QString program_;
    std::shared_ptr<SqlTestServer> postgres_;
    std::shared_ptr<SqlTestServer> mariaDb_;
};
