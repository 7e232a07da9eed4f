// Latency of one value across the program: an OPC UA client here writes a tag variable of
// the program's OPC UA server connection, whose tag is linked to a holding register of its
// Modbus TCP server connection; the time runs until a Modbus read here sees the value.
//
//   bench_opcua_modbus [--samples N] [--interval MS] [--program PATH]
//
// Printed: p50 and p99 of that latency and of the OPC UA write call alone, the program's
// CPU while idle, and beside them the limit of the same run: a plain open62541 server in
// this process answering the same write, and one Modbus read of the program's register.
// --interval sets "ServerIterateIntervalMs" (default: the connection's default).
// Figures are printed, never checked. Build it in Release for meaningful numbers.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <thread>

#include "HeadlessProgram.h"
#include "ProcessFigures.h"

namespace {

// The same string is the node id's identifier in namespace 1 and its browse name, so one UA_NodeId
// in main addresses both the program's tag variable "ns=1;s=BenchSetpoint" and the plain server's
// node.
const char *const kNode = "BenchSetpoint";

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
};

// The list is taken by value, so sorting leaves the caller's list untouched; an empty list yields
// zeros. With 10 samples, p50 is index 5 and p99 is index min(9, 9) = 9, the largest.
Percentiles percentiles(QList<double> samples)
{
    Percentiles result;
    if (samples.isEmpty())
        return result;
    std::sort(samples.begin(), samples.end());
    result.p50 = samples.at(samples.size() / 2);
    // The min keeps the index inside the list for any size.
    result.p99 = samples.at(std::min<qsizetype>(samples.size() - 1, qsizetype(samples.size() * 0.99)));
    return result;
}

// The connection is retried up to 100 times, 100 ms apart (about 10 s), because the server may
// still be starting. On failure the client is deleted and nullptr is returned, which main treats
// as an unreachable server.
UA_Client *connectClient(quint16 port)
{
    UA_ClientConfig config;
    // The config is zeroed and the stdout logger at FATAL is set before the defaults are applied,
    // so the benchmark output is not mixed with library logging.
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    UA_Client *client = UA_Client_newWithConfig(&config);
    const QByteArray url = QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port).toLatin1();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (UA_Client_connect(client, url.constData()) == UA_STATUSCODE_GOOD)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    UA_Client_delete(client);
    return nullptr;
}

// The number is written as a String value, the type both servers' variables hold. The UA_String is
// allocated here and cleared after the call; the variant only points at it and is never cleared
// itself.
bool writeText(UA_Client *client, const UA_NodeId &node, const QByteArray &text)
{
    UA_String value = UA_String_fromChars(text.constData());
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_STRING]);
    const UA_StatusCode status = UA_Client_writeValueAttribute(client, node, &variant);
    UA_String_clear(&value);
    return status == UA_STATUSCODE_GOOD;
}

double microsSince(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1000.0;
}

// A plain open62541 server with one String variable, run on a thread of its own.
class PlainServer
{
public:
    // Runs on a port chosen before the server exists. The variable starts as "0" and is readable
    // and writable, so client writes are accepted. UA_Server_run loops on its own thread until
    // running_ turns false.
    PlainServer() : port(Bench::freePort())
    {
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        UA_ServerConfig_setMinimal(&config, port, nullptr);
        server_ = UA_Server_newWithConfig(&config);
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        UA_String initial = UA_STRING_STATIC("0");
        UA_Variant_setScalar(&attributes.value, &initial, &UA_TYPES[UA_TYPES_STRING]);
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
        UA_Server_addVariableNode(server_, UA_NODEID_STRING(1, const_cast<char *>(kNode)),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(1, const_cast<char *>(kNode)),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
        thread_ = std::thread([this] { UA_Server_run(server_, &running_); });
    }
    // The flag is cleared and the thread joined before the server is deleted, so the thread never
    // touches a deleted server.
    ~PlainServer()
    {
        running_ = false;
        thread_.join();
        UA_Server_delete(server_);
    }
    const quint16 port;

private:
    UA_Server *server_ = nullptr;
    // This is volatile because UA_Server_run polls it from the server thread while the destructor
    // writes it from another thread.
    volatile UA_Boolean running_ = true;
    std::thread thread_;
};

// The OPC UA connection's tag Setpoint is bound to the node ns=1;s=BenchSetpoint and linked to the
// Modbus connection's tag Setpoint (register type 4, address 0, of 10 holdings). An interval of 0
// or less leaves the key out, so the connection's default applies.
QJsonObject programConfig(quint16 ua_port, quint16 modbus_port, int interval_ms)
{
    QJsonObject ua_settings{{"Ip", "127.0.0.1"}, {"Port", QString::number(ua_port)}};
    if (interval_ms > 0)
        ua_settings.insert(QStringLiteral("ServerIterateIntervalMs"), interval_ms);
    const QJsonObject link{{"DestinationProtocol", "BenchModbus"}, {"DestinationTag", "Setpoint"},
                           {"ScriptConfig", QJsonObject()}};
    return QJsonObject{
        {"BenchUa",
         QJsonObject{{"Type", "OPC_UA_SERVER"},
                     {"Id", ""},
                     {"CustomData", ua_settings},
                     {"Tags", QJsonArray{QJsonObject{{"Name", "Setpoint"},
                                                     {"CustomData", QJsonObject{{"Variable", QStringLiteral("ns=1;s=%1").arg(kNode)}}},
                                                     {"Links", QJsonArray{link}}}}}}},
        {"BenchModbus",
         QJsonObject{{"Type", "MODBUS_TCP_SERVER"},
                     {"Id", "1"},
                     {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(modbus_port)},
                                                {"Holdings", 10}}},
                     {"Tags", QJsonArray{QJsonObject{{"Name", "Setpoint"},
                                                     {"CustomData", QJsonObject{{"RegisterType", 4}, {"Address", 0}}},
                                                     {"Links", QJsonArray()}}}}}}};
}

void printLine(const char *label, const Percentiles &figures)
{
    std::printf("  %-58s p50 %9.1f us   p99 %9.1f us\n", label, figures.p50, figures.p99);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("samples"), QStringLiteral("Values sent (default 300)."), QStringLiteral("N"),
                      QStringLiteral("300")});
    parser.addOption({QStringLiteral("interval"), QStringLiteral("ServerIterateIntervalMs (default: not set)."),
                      QStringLiteral("MS"), QStringLiteral("0")});
    Bench::addProgramOption(parser);
    parser.process(app);
    // Fewer than 10 samples are raised to 10.
    const int samples = qMax(10, parser.value(QStringLiteral("samples")).toInt());
    const int interval = parser.value(QStringLiteral("interval")).toInt();

    const quint16 ua_port = Bench::freePort();
    const quint16 modbus_port = Bench::freePort();
    HeadlessProgram program(parser.value(QStringLiteral("program")));
    if (!program.start(programConfig(ua_port, modbus_port, interval))) {
        std::fprintf(stderr, "bench_opcua_modbus: the program did not start\n");
        return 1;
    }
    QTcpSocket modbus;
    // Waits up to 20 s for the Modbus server. The state check below reports a failure.
    Bench::connectWithRetry(modbus, modbus_port, 20000);
    UA_Client *client = connectClient(ua_port);
    if (!client || modbus.state() != QAbstractSocket::ConnectedState) {
        std::fprintf(stderr, "bench_opcua_modbus: could not reach the program's servers\n");
        return 1;
    }
    const UA_NodeId node = UA_NODEID_STRING(1, const_cast<char *>(kNode));

    QList<double> end_to_end;
    QList<double> write_calls;
    QList<double> modbus_reads;
    int lost = 0;
    // The first 10 values are warm-up: they are written and awaited but not recorded. A failed
    // write counts as lost even during warm-up, but an unseen warm-up value does not.
    for (int i = 0; i < samples + 10; ++i) {
        // Values are odd and step by 2: i=0 gives 1, i=1 gives 3, and i=29999 gives 59999, which
        // still fits a 16-bit register. At i=30000 the sequence wraps back to 1. Each value
        // differs from the one before, so a read of the previous value never matches.
        const int value = 1 + (i % 30000) * 2;
        QElapsedTimer clock;
        clock.start();
        if (!writeText(client, node, QByteArray::number(value))) {
            ++lost;
            continue;
        }
        const double write_us = microsSince(clock);
        bool seen = false;
        double read_us = 0;
        // The register is polled back to back until the value appears or 2 s have passed since
        // before the write. read_us keeps only the last read's time, which is the read that saw
        // the value when one did.
        while (clock.elapsed() < 2000) {
            QElapsedTimer read_clock;
            read_clock.start();
            const int read = Bench::readHoldingRegister0(modbus);
            read_us = microsSince(read_clock);
            if (read == value) {
                seen = true;
                break;
            }
        }
        if (i < 10)
            continue; // warm-up
        if (!seen) {
            ++lost;
            continue;
        }
        // Measured from before the write call to after the matching read.
        end_to_end.append(microsSince(clock));
        write_calls.append(write_us);
        modbus_reads.append(read_us);
    }
    // Idle CPU of the program with the client still connected.
    const ProcessSample idle_before = ProcessFigures::sample(program.pid());
    QElapsedTimer idle_clock;
    idle_clock.start();
    for (int i = 0; i < 100; ++i)
        UA_Client_run_iterate(client, 100);
    const ProcessSample idle_after = ProcessFigures::sample(program.pid());
    // The CPU-time difference is turned into a percentage of one core over the wall time: 0.05 s
    // of CPU over 10 s gives 0.5 %.
    const double idle_cpu = (idle_after.cpuSeconds - idle_before.cpuSeconds) * 100.0 / (idle_clock.nsecsElapsed() / 1e9);
    UA_Client_disconnect(client);
    UA_Client_delete(client);

    QList<double> plain_writes;
    {
        // The plain server lives only in this block. Its destructor runs after its client has
        // disconnected and been deleted.
        PlainServer plain;
        UA_Client *plain_client = connectClient(plain.port);
        // If the connection fails, the loop does not run and the limit line prints zeros. Failed
        // writes are dropped without being counted.
        for (int i = 0; plain_client && i < samples + 10; ++i) {
            QElapsedTimer clock;
            clock.start();
            // The same node id is written here as in the program's case, with the loop index as
            // the value.
            const bool ok = writeText(plain_client, node, QByteArray::number(i));
            if (ok && i >= 10)
                plain_writes.append(microsSince(clock));
        }
        if (plain_client) {
            UA_Client_disconnect(plain_client);
            UA_Client_delete(plain_client);
        }
    }

    // An interval of 0 or less is printed as "default", matching the key left out of the config.
    std::printf("OPC UA write -> linked Modbus register, %d values, ServerIterateIntervalMs %s\n", samples,
                interval > 0 ? qPrintable(QString::number(interval)) : "default");
    printLine("write -> register visible to a Modbus read", percentiles(end_to_end));
    printLine("  of which the OPC UA write call", percentiles(write_calls));
    printLine("limit: plain open62541 server, same write", percentiles(plain_writes));
    printLine("limit: one Modbus read of the program's register", percentiles(modbus_reads));
    std::printf("  %-58s %d\n", "values not seen within 2 s", lost);
    std::printf("  %-58s %.2f %% of one core\n", "program CPU while idle (client connected)", idle_cpu);
    return 0;
}
