/*
 * Turns a 64-bit seed into a FaultSchedule from three random streams, each seeded with the seed's
 * two halves XORed with a constant of its own. The first stream draws the SQL server, the flow's
 * length and the first faults of the register, SQL, OPC UA and broker peers. The second draws the
 * buffer size, the wider faults and the broker kind. The third draws the values' shape, the added
 * ends and their faults. Steps from the later streams are placed with fitting so they never
 * overlap an earlier fault of their peer, and the steps are then stably sorted by moment; describe
 * renders the result line by line.
 */
#include "FaultSchedule.h"

#include <QRandomGenerator>
#include <array>

namespace {

// The flow lasts from 14000 to 21999 ms, since bounded excludes its upper bound.
constexpr int kFlowMinMs = 14000;
constexpr int kFlowSpreadMs = 8000;
// Faults start no earlier than this into the flow: the program has reached every peer.
constexpr int kFirstFaultMs = 1500;

using Fault = FaultSchedule::Fault;
using Peer = FaultSchedule::Peer;

// The faults each peer can meet.
QList<Fault> faultsOf(Peer peer)
{
    // Callers draw uniformly from the returned list, so a kind listed more than once is drawn more
    // often: OutsideValue is three of the broker's eight entries, so 3/8 of the broker's faults.
    switch (peer) {
    case Peer::Register:
        return {Fault::Hang, Fault::SocketCut, Fault::Burst};
    case Peer::Sql:
        return {Fault::Stop, Fault::Kill, Fault::Hang, Fault::QuickRestart, Fault::SocketCut, Fault::CommitHeld,
                Fault::CommitHeldAndSessionEnded, Fault::SessionEnded};
    case Peer::OpcUa:
        return {Fault::Hang, Fault::SocketCut};
    case Peer::Broker:
        return {Fault::Kill, Fault::Hang, Fault::QuickRestart, Fault::SocketCut, Fault::Burst, Fault::OutsideValue,
                Fault::OutsideValue, Fault::OutsideValue};
    case Peer::Program:
        return {Fault::Kill, Fault::Stop};
    case Peer::Rest:
        return {Fault::Hang, Fault::Stop, Fault::Refuse, Fault::SocketCut, Fault::Slow};
    case Peer::Tcp:
        return {Fault::Stop, Fault::SocketCut, Fault::Slow, Fault::Lossy};
    }
    return {};
}

// Faults drawn besides the first kinds, from a stream of their own (the first kinds' draws of
// a seed stay as they were): the program killed or stopped and started again, a Modbus
// device or the OPC UA server killed and started again, slow and lossy links.
struct Wider
{
    Peer peer;
    Fault fault;
};
// Drawn uniformly, so the program is killed twice as often as it is stopped (2/13 against 1/13 of
// the wider draws).
const std::array<Wider, 13> kWider{
    Wider{Peer::Program, Fault::Kill},  Wider{Peer::Program, Fault::Stop},   Wider{Peer::Program, Fault::Kill},
    Wider{Peer::Register, Fault::Kill}, Wider{Peer::OpcUa, Fault::Kill},     Wider{Peer::Register, Fault::Slow},
    Wider{Peer::Sql, Fault::Slow},      Wider{Peer::OpcUa, Fault::Slow},     Wider{Peer::Broker, Fault::Slow},
    Wider{Peer::Register, Fault::Lossy}, Wider{Peer::Sql, Fault::Lossy},     Wider{Peer::OpcUa, Fault::Lossy},
    Wider{Peer::Broker, Fault::Lossy}};


// The first moment from at on where step fits between the faults of its peer (-1 none within
// the flow).
int fitting(const QList<FaultSchedule::Step> &steps, const FaultSchedule::Step &step, int flow_ms)
{
    // Each busy span of this step's peer is [atMs, atMs + durationMs + 500). Bursts and outside
    // values are left out, as they occupy no peer.
    QList<QPair<int, int>> busy;
    for (const FaultSchedule::Step &other : steps) {
        if (other.peer == step.peer && other.fault != Fault::Burst && other.fault != Fault::OutsideValue)
            busy.append({other.atMs, other.atMs + other.durationMs + 500});
    }
    std::sort(busy.begin(), busy.end());
    // Walks the spans by start. The step fits before a span when it ends, with its own 500 ms
    // tail, by that span's start; otherwise it is pushed to the span's end. Example: spans
    // [2000,3500) and [4000,6000) with the step at 2500 lasting 300 give 3500, then 6000.
    int at = step.atMs;
    for (const auto &span : std::as_const(busy)) {
        if (at + step.durationMs + 500 <= span.first)
            break;
        if (at < span.second)
            at = span.second;
    }
    return at < flow_ms ? at : -1;
}

// Instant faults (QuickRestart, SessionEnded, Burst, OutsideValue) last 0. The number of draws
// taken from random depends on the fault and peer: an SQL hang takes one or two.
int durationOf(Fault fault, Peer peer, QRandomGenerator &random)
{
    switch (fault) {
    case Fault::Hang:
        // Now and then an SQL server silent past the connection's silence bound.
        if (peer == Peer::Sql && random.bounded(6) == 0)
            return 16000 + random.bounded(2000);
        return 300 + random.bounded(3700);
    case Fault::Stop:
    case Fault::Kill:
        // The program and the devices take a while to start.
        if (peer == Peer::Program || peer == Peer::Register || peer == Peer::OpcUa)
            return 300 + random.bounded(4700);
        return 200 + random.bounded(3800);
    case Fault::SocketCut:
    case Fault::Slow:
    case Fault::Lossy:
    case Fault::Refuse:
        return 200 + random.bounded(3800);
    case Fault::CommitHeld:
    case Fault::CommitHeldAndSessionEnded:
        return 500 + random.bounded(2500);
    default:
        return 0;
    }
}

} // namespace

FaultSchedule FaultSchedule::make(quint64 seed)
{
    // Folds both halves of the 64-bit seed into the 32-bit generator seed, so seeds that differ
    // only in their upper half still give different schedules.
    QRandomGenerator random(quint32(seed) ^ quint32(seed >> 32) ^ 0x5eedfa17u);
    FaultSchedule schedule;
    schedule.seed = seed;
    schedule.mariaDb = random.bounded(2) == 1;
    schedule.flowMs = kFlowMinMs + random.bounded(kFlowSpreadMs);
    const std::array<Peer, 4> peers{Peer::Register, Peer::Sql, Peer::OpcUa, Peer::Broker};
    // Indexed by size_t(peer), which works because Register through Broker are the enum's first
    // four values (0 to 3). Each entry holds the moment from which that peer is free again.
    std::array<int, 4> free_from{};
    // Four to nine faults are drawn. Some of them may be dropped at the flow's end.
    const int faults = 4 + random.bounded(6);
    for (int i = 0; i < faults; ++i) {
        const Peer peer = peers.at(size_t(random.bounded(int(peers.size()))));
        const QList<Fault> kinds = faultsOf(peer);
        Step step;
        step.peer = peer;
        step.fault = kinds.at(random.bounded(int(kinds.size())));
        // The moment lies in [1500, flowMs).
        step.atMs = kFirstFaultMs + random.bounded(schedule.flowMs - kFirstFaultMs);
        step.durationMs = durationOf(step.fault, peer, random);
        // These fields are drawn for every step, whatever its fault. Each step therefore takes the
        // same draws from the stream, apart from those taken by durationOf.
        step.count = step.fault == Fault::Burst ? 5 + random.bounded(60) : 0;
        step.registerIndex = random.bounded(2);
        step.outside = Outside(random.bounded(4));
        step.retained = random.bounded(3) == 0;
        // Values published or set at once come at any moment, also amid a fault of their peer.
        if (step.fault == Fault::Burst || step.fault == Fault::OutsideValue) {
            schedule.steps.append(step);
            continue;
        }
        int &free = free_from[size_t(peer)];
        // One fault of a peer at a time: a later one waits until the earlier has ended.
        if (step.atMs < free)
            step.atMs = free;
        // A fault pushed past the end of the flow by an earlier one is dropped, not appended.
        if (step.atMs >= schedule.flowMs)
            continue;
        // A restart takes a while of its own.
        free = step.atMs + step.durationMs + 500;
        schedule.steps.append(step);
    }
    // The close is drawn after all first faults. Its cut is -1 in one draw of three, else 0 to 149
    // ms.
    schedule.closeWithOutside = random.bounded(2) == 1;
    schedule.closing = Outside(random.bounded(4));
    schedule.closeCutMs = random.bounded(3) == 0 ? -1 : random.bounded(150);

    // The second stream, so the draws above stay the same whatever is drawn here.
    QRandomGenerator more(quint32(seed) ^ quint32(seed >> 32) ^ 0xb0ffe125u);
    // Now and then a buffer an outage of a few seconds fills (50 values a second).
    schedule.bufferSize = more.bounded(4) == 0 ? 30 + more.bounded(120) : 5000;
    // Zero to three wider faults.
    const int wider = more.bounded(4);
    for (int i = 0; i < wider; ++i) {
        const Wider kind = kWider.at(size_t(more.bounded(int(kWider.size()))));
        Step step;
        step.peer = kind.peer;
        step.fault = kind.fault;
        step.registerIndex = more.bounded(2);
        step.atMs = kFirstFaultMs + more.bounded(schedule.flowMs - kFirstFaultMs);
        step.durationMs = durationOf(step.fault, step.peer, more);
        // The drawn moment is only a start: fitting moves it past every fault of the peer already
        // scheduled, including those from the first stream. Steps that do not fit before flowMs
        // are skipped.
        step.atMs = fitting(schedule.steps, step, schedule.flowMs);
        if (step.atMs >= 0)
            schedule.steps.append(step);
    }
    // Drawn after the wider faults, so the wider faults' draws do not depend on this flag.
    if (drawsBrokerKinds)
        schedule.brokerKind = more.bounded(2) == 0 ? BrokerKind::Mqtt5 : BrokerKind::Mqtt311Only;

    // The run's shape, from a stream of its own (the faults above stay as they were).
    QRandomGenerator shape(quint32(seed) ^ quint32(seed >> 32) ^ 0x5ba9e7c3u);
    for (Values &values : schedule.values) {
        // Counting in half the draws, Toggle and States in a quarter each.
        const int draw = int(shape.bounded(4));
        values = draw < 2 ? Values::Counting : draw == 2 ? Values::Toggle : Values::States;
    }
    // The peers of the ends it adds have faults of their own.
    const auto drawFaults = [&](const QList<Peer> &peers, int most) {
        // Zero to most steps, each placed by fitting like the wider faults.
        const int count = int(shape.bounded(most + 1));
        for (int i = 0; i < count; ++i) {
            Step step;
            step.peer = peers.at(shape.bounded(int(peers.size())));
            const QList<Fault> kinds = faultsOf(step.peer);
            step.fault = kinds.at(shape.bounded(int(kinds.size())));
            step.atMs = kFirstFaultMs + shape.bounded(schedule.flowMs - kFirstFaultMs);
            step.durationMs = durationOf(step.fault, step.peer, shape);
            step.atMs = fitting(schedule.steps, step, schedule.flowMs);
            if (step.atMs >= 0)
                schedule.steps.append(step);
        }
    };
    // Fan-out in one run of three, with up to two faults of its REST and TCP peers.
    schedule.fanOut = shape.bounded(3) == 0;
    if (schedule.fanOut)
        drawFaults({Peer::Rest, Peer::Tcp}, 2);
    schedule.serverEnds = shape.bounded(3) == 0;
    schedule.brokerPersists = shape.bounded(4) == 0;
    if (schedule.brokerPersists) {
        // A retained value, then the broker stopped (saving what it keeps) or killed.
        Step kept;
        kept.peer = Peer::Broker;
        kept.fault = Fault::OutsideValue;
        kept.outside = Outside::New;
        kept.retained = true;
        // The retained value comes in the flow's first half, from 1500 ms up to flowMs/2. flowMs
        // is at least 14000, so the bound stays positive.
        kept.atMs = kFirstFaultMs + shape.bounded(schedule.flowMs / 2 - kFirstFaultMs);
        Step restart;
        restart.peer = Peer::Broker;
        restart.fault = shape.bounded(2) == 0 ? Fault::Stop : Fault::Kill;
        // The restart comes at least 200 ms after the retained value; fitting can only push it
        // later. When it fits nowhere, neither step is added and brokerPersists is cleared, so the
        // flag holds only with both steps present.
        restart.atMs = kept.atMs + 200 + shape.bounded(schedule.flowMs / 2 - 200);
        restart.durationMs = durationOf(restart.fault, restart.peer, shape);
        restart.atMs = fitting(schedule.steps, restart, schedule.flowMs);
        if (restart.atMs >= 0)
            schedule.steps << kept << restart;
        else
            schedule.brokerPersists = false;
    }
    schedule.uaSource = shape.bounded(3) == 0;
    // A stable sort keeps steps of one moment in the order they were appended.
    std::stable_sort(schedule.steps.begin(), schedule.steps.end(),
                     [](const Step &a, const Step &b) { return a.atMs < b.atMs; });
    return schedule;
}

// Counting yields n itself, and Toggle yields 1, 0, 1, … from n = 1.
int FaultSchedule::textOf(Values values, int n)
{
    switch (values) {
    case Values::Counting:
        return n;
    case Values::Toggle:
        return n % 2;
    case Values::States:
        // Every fifth step skips a state: 200 300 400 100 300 400 100 200 300 100 ...
        return 100 * (1 + (n + n / 5) % 4);
    }
    return n;
}

QString FaultSchedule::valuesName(Values values)
{
    switch (values) {
    case Values::Counting: return QStringLiteral("counting");
    case Values::Toggle: return QStringLiteral("toggling");
    case Values::States: return QStringLiteral("stepping through states");
    }
    return QString();
}

QString FaultSchedule::faultName(Fault fault)
{
    switch (fault) {
    case Fault::Stop: return QStringLiteral("stopped");
    case Fault::Kill: return QStringLiteral("killed");
    case Fault::Hang: return QStringLiteral("hung");
    case Fault::QuickRestart: return QStringLiteral("restarted quickly");
    case Fault::SocketCut: return QStringLiteral("socket cut");
    case Fault::CommitHeld: return QStringLiteral("commit held");
    case Fault::CommitHeldAndSessionEnded: return QStringLiteral("commit held, session ended");
    case Fault::SessionEnded: return QStringLiteral("session ended");
    case Fault::Burst: return QStringLiteral("burst");
    case Fault::OutsideValue: return QStringLiteral("another client publishes");
    case Fault::Slow: return QStringLiteral("slow");
    case Fault::Lossy: return QStringLiteral("losing what the program sends");
    case Fault::Refuse: return QStringLiteral("refusing");
    }
    return QString();
}

QString FaultSchedule::peerName(Peer peer)
{
    switch (peer) {
    case Peer::Register: return QStringLiteral("register");
    case Peer::Sql: return QStringLiteral("SQL");
    case Peer::OpcUa: return QStringLiteral("OPC UA");
    case Peer::Broker: return QStringLiteral("broker");
    case Peer::Program: return QStringLiteral("program");
    case Peer::Rest: return QStringLiteral("REST service");
    case Peer::Tcp: return QStringLiteral("TCP peer");
    }
    return QString();
}

QString FaultSchedule::outsideName(Outside outside)
{
    switch (outside) {
    case Outside::New: return QStringLiteral("new");
    case Outside::Waiting: return QStringLiteral("waiting");
    case Outside::Confirmed: return QStringLiteral("confirmed");
    case Outside::Old: return QStringLiteral("old");
    }
    return QString();
}

// The first line carries the seed, the SQL server, the flow, the pace, both value shapes and the
// buffer size. Next come a line per end the schedule adds, then a line per step in schedule order,
// then the close.
QStringList FaultSchedule::describe() const
{
    QStringList lines;
    lines << QStringLiteral("seed %1: %2, values flow %3 ms at %4/s (r1 %5, r2 %6), buffers of %7%8")
                 .arg(seed)
                 .arg(mariaDb ? QStringLiteral("MariaDB") : QStringLiteral("PostgreSQL"))
                 .arg(flowMs)
                 .arg(perSecond)
                 .arg(valuesName(values.at(0)), valuesName(values.at(1)))
                 .arg(bufferSize)
                 .arg(brokerKind == BrokerKind::Mqtt311Only ? QStringLiteral(", a broker of MQTT 3.1.1 only")
                                                            : QString());
    if (fanOut)
        lines << QStringLiteral("r1's values fan out to a REST service and a raw TCP peer too");
    if (serverEnds)
        lines << QStringLiteral("r1's values go to the program's own Modbus TCP and OPC UA servers too");
    if (brokerPersists)
        lines << QStringLiteral("the broker keeps its retained copies and sessions across a restart");
    if (uaSource)
        lines << QStringLiteral("values set at the OPC UA server's node go to an SQL table of their own");
    for (const Step &step : steps) {
        // registerIndex 0 is named r1 and 1 is named r2. Other peers are named by peerName.
        const QString peer = step.peer == Peer::Register ? QStringLiteral("register r%1").arg(step.registerIndex + 1)
                                                         : peerName(step.peer);
        QString line = QStringLiteral("%1 ms: %2 %3").arg(step.atMs).arg(peer, faultName(step.fault));
        // Instant faults have durationMs 0 and so get no "for … ms".
        if (step.durationMs > 0)
            line += QStringLiteral(" for %1 ms").arg(step.durationMs);
        if (step.fault == Fault::Burst)
            line += QStringLiteral(" of %1").arg(step.count);
        if (step.fault == Fault::OutsideValue)
            line += QStringLiteral(" a %1 text%2").arg(outsideName(step.outside),
                                                        step.retained ? QStringLiteral(", retained") : QString());
        lines << line;
    }
    // The cut is mentioned only when closeCutMs is 0 or more.
    if (closeWithOutside)
        lines << QStringLiteral("close: another client publishes a %1 text last%2")
                     .arg(outsideName(closing),
                          closeCutMs >= 0 ? QStringLiteral(", the broker socket cut %1 ms after").arg(closeCutMs)
                                          : QString());
    else
        lines << QStringLiteral("close: the registers' values last");
    return lines;
}
