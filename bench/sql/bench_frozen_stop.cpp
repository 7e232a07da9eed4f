// Stops (SIGTERM) of the headless program while its SQL connection's statement hangs on a
// server stopped where it stands (SIGSTOP), next to stops with the same server answering:
// an MQTT connection takes values published at --rate a second and passes them to an SQL
// connection that stores them in a private PostgreSQL or MariaDB server. Per run the server
// is stopped, the program is stopped a random moment up to --spread seconds later (before,
// while and after the server's witness asks about the statement), and the time from SIGTERM
// to the program's end is measured, with how it ended (a signal is a crash). Prints, per
// server and case, the runs, min / median / max, how many ended by a signal, and the lines
// "Leaving with N detached task(s)" the program wrote; the load before and after. The floor
// beside them: the half second a stop gives a statement that hangs before it cuts it. With
// --compare, a second build of the program runs each case too, its runs taking turns with
// the first one's, so both meet the same load. Asserts nothing.
//
// Usage: bench_frozen_stop [--runs N] [--rate N] [--spread S] [--servers postgres,mariadb]
//                          [--program PATH] [--compare PATH]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mosquitto.h>

#include "BenchBroker.h"
#include "BenchMqttClient.h"
#include "HeadlessProgram.h"
#include "MariaDbServer.h"
#include "PostgresServer.h"

namespace {

QString uptime()
{
    QProcess process;
    process.start(QStringLiteral("uptime"));
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

QJsonObject programConfig(quint16 broker_port, const SqlTestServer &server)
{
    const QJsonObject link{
        {"DestinationProtocol", "Store"}, {"DestinationTag", "level"}, {"ScriptConfig", QJsonObject()}};
    const QJsonObject tag{
        {"Name", "level"}, {"CustomData", QJsonObject{{"Variable", "plant/level"}}}, {"Links", QJsonArray{link}}};
    const QJsonObject broker{{"Ip", "127.0.0.1"}, {"Port", QString::number(broker_port)}, {"id", "bench-frozen"}};
    const QJsonObject source{{"Type", "MQTT"}, {"Id", ""}, {"CustomData", broker}, {"Tags", QJsonArray{tag}}};
    QJsonObject settings = QJsonObject::fromVariantMap(server.connectionSettings());
    settings.insert("Timeout", 5000);
    const QJsonObject store{
        {"Type", "SQL_DATABASE"}, {"CustomData", settings}, {"Tags", QJsonArray{QJsonObject{{"Name", "level"}}}}};
    return QJsonObject{{"Source", source}, {"Store", store}};
}

struct Figures
{
    QList<qint64> ms;
    int bySignal = 0;
    int killed = 0;
    int leftWork = 0;
};

void print(const QString &label, Figures figures)
{
    std::sort(figures.ms.begin(), figures.ms.end());
    const qsizetype n = figures.ms.size();
    if (n == 0) {
        std::printf("%-40s no runs\n", qPrintable(label));
        return;
    }
    std::printf("%-40s %5lld %7lld %7lld %7lld %8d %7d %12d\n", qPrintable(label), qlonglong(n), figures.ms.first(),
                figures.ms.at(n / 2), figures.ms.last(), figures.bySignal, figures.killed, figures.leftWork);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"runs", "Stops per server and case.", "n", "10"});
    parser.addOption({"rate", "Values published a second.", "n", "100"});
    parser.addOption({"spread", "Seconds after the server stopped within which the stop comes.", "s", "7"});
    parser.addOption({"servers", "Servers to run: postgres, mariadb.", "list", "postgres,mariadb"});
    parser.addOption({"compare", "Another build of the program, run in turns with the first.", "PATH"});
    Bench::addProgramOption(parser);
    parser.process(app);
    const int runs = parser.value("runs").toInt();
    const int rate = std::max(1, parser.value("rate").toInt());
    const double spread = parser.value("spread").toDouble();
    const QStringList wanted = parser.value("servers").split(u',', Qt::SkipEmptyParts);

    mosquitto_lib_init();
    std::printf("load before: %s\n", qPrintable(uptime()));
    std::printf("floor: a statement that hangs is cut 500 ms after the stop was asked for\n");
    std::printf("%-40s %5s %7s %7s %7s %8s %7s %12s\n", "server, case", "runs", "min ms", "median", "max ms",
                "signal", "killed", "left work");
    for (const QString &kind : wanted) {
        std::unique_ptr<SqlTestServer> server;
        if (kind == u"postgres")
            server = std::make_unique<PostgresServer>();
        else if (kind == u"mariadb")
            server = std::make_unique<MariaDbServer>();
        else
            continue;
        if (const QString error = server->startForTests(); !error.isEmpty()) {
            std::printf("%-40s skipped: %s\n", qPrintable(server->productName()), qPrintable(error));
            continue;
        }
        BenchBroker broker;
        BenchMqttClient publisher("bench-frozen-publisher", broker.port);
        if (!publisher.waitConnected()) {
            std::printf("%-40s skipped: the broker did not answer\n", qPrintable(server->productName()));
            continue;
        }
        QList<QPair<QString, QString>> programs{{QStringLiteral("program"), parser.value("program")}};
        if (parser.isSet("compare"))
            programs.append({QStringLiteral("compared"), parser.value("compare")});
        for (const bool frozen : {false, true}) {
            QList<Figures> figures(programs.size());
            for (int run = 0; run < runs; ++run) {
                for (qsizetype which = 0; which < programs.size(); ++which) {
                    server->query("DROP TABLE IF EXISTS " + server->quoted("level"));
                    HeadlessProgram program(programs.at(which).second);
                    if (!program.start(programConfig(broker.port, *server)))
                        break;
                    int published = 0;
                    QElapsedTimer pace;
                    pace.start();
                    const auto flow = [&](const std::function<bool()> &until, int timeout_ms) {
                        return Bench::spinUntil(
                            [&] {
                                while (published < pace.elapsed() * rate / 1000)
                                    publisher.publish("plant/level", QByteArray::number(++published));
                                return until();
                            },
                            timeout_ms);
                    };
                    // Values are stored.
                    const bool storing = flow(
                        [&] {
                            QString error;
                            const auto rows = server->query("SELECT count(*) FROM " + server->quoted("level"), &error);
                            return error.isEmpty() && rows.value(0).value(0).toInt() > 0;
                        },
                        60000);
                    if (!storing) {
                        std::printf("  run %d: nothing was stored\n", run);
                        continue;
                    }
                    if (frozen)
                        server->pause();
                    const int wait_ms = int(QRandomGenerator::global()->bounded(qMax(1.0, spread * 1000)));
                    flow([] { return false; }, qMax(200, wait_ms));
                    const HeadlessProgram::Ended ended = program.stop();
                    Figures &each = figures[which];
                    each.ms << ended.ms;
                    each.bySignal += ended.crashed ? 1 : 0;
                    each.killed += ended.killed ? 1 : 0;
                    each.leftWork += program.output().contains("detached task(s) still under way") ? 1 : 0;
                    if (frozen)
                        server->resume();
                }
            }
            for (qsizetype which = 0; which < programs.size(); ++which) {
                print(QStringLiteral("%1, %2, %3")
                          .arg(server->productName(), frozen ? "stopped" : "answering", programs.at(which).first),
                      figures.at(which));
            }
        }
    }
    std::printf("load after: %s\n", qPrintable(uptime()));
    mosquitto_lib_cleanup();
    return 0;
}
