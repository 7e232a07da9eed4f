// A schedule of faults over the program and its peers, all of it a pure function of a seed:
// which SQL server stores the flow, how long values flow, and at which moments of the flow
// which peer is stopped, killed, hung, restarted, has its connection cut, holds a commit or
// ends a session, which bursts of values come and which values another MQTT client
// publishes (new ones, the text of a write still on its way, of the last confirmed one, an
// old one; retained or not), and how the flow closes. Faults of one peer never overlap; faults
// of different peers may, and values come amid any fault, so mechanisms meet. The program
// itself is killed (SIGKILL) or stopped and started again on the same configuration, devices
// and servers are killed and started again, links to peers are slow or lose what the program
// sends, and some runs give the program's buffers a small size, so that an outage fills them.
// Besides the faults a seed draws the shape of the run: how the registers' values go
// (counting up, toggling, stepping through a few states: texts that come back) and which
// ends the program links besides its first two chains (fan-out to a REST service and a raw
// TCP peer, the program's own Modbus TCP and OPC UA servers).
// Thread: any; a schedule is a plain value.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <array>

class FaultSchedule
{
public:
    enum class Peer { Register, Sql, OpcUa, Broker, Program, Rest, Tcp };
    enum class Fault {
        Stop,            // stopped as its service would (SIGTERM), started again after the duration
        Kill,            // killed at once (SIGKILL), started again after the duration (a device or
                         // server holding what it held)
        Hang,            // stopped where it stands (SIGSTOP), let go on (SIGCONT) after the duration
        QuickRestart,    // stopped and started again at once
        SocketCut,       // the program's connection to the peer cut; new ones turned away for the duration
        CommitHeld,      // SQL: commits wait (for a standby that never comes) for the duration
        CommitHeldAndSessionEnded, // SQL: a held commit whose session the server ends
        SessionEnded,    // SQL: the server ends the program's session (right after a commit)
        Burst,           // count values at once at the peer (a register, or another MQTT client)
        OutsideValue,    // another MQTT client publishes (outside, retained)
        Slow,            // what the program sends the peer waits on the way for the duration, then
                         // passes on in order (a slow link)
        Lossy,           // what the program sends the peer is lost for the duration, then its
                         // connection is cut (a network that fails)
        Refuse,          // a REST service answers every request with a refusal for the duration
    };
    // What another MQTT client publishes.
    enum class Outside { New, Waiting, Confirmed, Old };
    // The broker: one that speaks MQTT 5 (mosquitto), or one that speaks only 3.1.1 (a version-5
    // CONNECT refused by the proxy before it, so the program falls back). Drawn while
    // drawsBrokerKinds is set.
    enum class BrokerKind { Mqtt5, Mqtt311Only };
    static constexpr bool drawsBrokerKinds = true;
    // How the values of a register go: counting up (every text new), toggling between two
    // texts, or stepping through four states (a text comes back after one to three others).
    // Two values in a row never have one text.
    enum class Values { Counting, Toggle, States };
    // The content of value number n (from 1) of a register whose values go so.
    static int textOf(Values values, int n);

    struct Step
    {
        int atMs = 0;       // from the start of the flow
        Fault fault = Fault::Hang;
        Peer peer = Peer::Register;
        int durationMs = 0; // Stop, Kill, Hang, SocketCut, CommitHeld
        int count = 0;      // Burst
        Outside outside = Outside::New;
        bool retained = false;
        int registerIndex = 0; // Burst at the register: 0 the SQL link's, 1 the MQTT link's
        bool operator==(const Step &other) const = default;
    };

    // The schedule of seed.
    static FaultSchedule make(quint64 seed);

    quint64 seed = 0;
    bool mariaDb = false;   // the SQL peer: MariaDB, else PostgreSQL
    int flowMs = 0;         // values flow this long
    int perSecond = 50;     // pace of each register's values
    int bufferSize = 5000;  // each connection's disconnected buffer ("BufferWhileDisconnectedSize")
    BrokerKind brokerKind = BrokerKind::Mqtt5;
    std::array<Values, 2> values{}; // of register r1, r2
    // r1's values fan out besides: to a REST service and to a raw TCP peer.
    bool fanOut = false;
    // r1's values are routed to the program's own Modbus TCP server and OPC UA server too,
    // each read by a reader the rig runs.
    bool serverEnds = false;
    // The broker keeps its retained copies and sessions on disk (saved at every change): a
    // retained value of another client comes before a stop or kill of the broker, and the
    // broker comes back with it.
    bool brokerPersists = false;
    // Values set at a node of the OPC UA server (a few a second) are routed by the program to
    // an SQL table of their own: OPC UA as a source.
    bool uaSource = false;
    QList<Step> steps;      // by atMs
    // At the close of the flow: the MQTT link's last value comes from another client (with the
    // text closing says), once the program has taken the register's last value, and the
    // program's socket to the broker is cut closeCutMs after the program has handed it on
    // (-1: not cut).
    bool closeWithOutside = false;
    Outside closing = Outside::New;
    int closeCutMs = -1;

    // One line per step and the close, for a report and for replaying by hand.
    QStringList describe() const;
    static QString faultName(Fault fault);
    static QString peerName(Peer peer);
    static QString outsideName(Outside outside);
    static QString valuesName(Values values);
};
