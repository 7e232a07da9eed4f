// The report runner's network input from hostile peers: an SMTP server and a language-model
// service that misbehave on purpose (trickling, never ending a reply, sending without end,
// huge lines and bodies, echoing the request, a gzip bomb). Each row ends in its recorded
// failure within the row's small deadline, with bounded memory, without a secret in the error,
// the state or the log, while a Modbus TCP server on the runner's worker thread keeps
// answering.
#include <QtTest>

#include <QTcpSocket>
#include <atomic>

#include "DriverTestKit.h"
#include "HostilePeer.h"
#include "LlmReportRequest.h"
#include "SqlAiReportRunner.h"
#include "TestSupport.h"

namespace {

constexpr ProtocolType kModbusTcpServer = 1;
constexpr int kDeadlineMs = 10000;

const QString kApiKey = QStringLiteral("sk-SECRET-api-key");
const QString kUrlPassword = QStringLiteral("SECRET-url-password");
const QString kUrlToken = QStringLiteral("SECRET-url-token");
const QString kUrlFragment = QStringLiteral("SECRET-fragment");
const QString kSmtpPassword = QStringLiteral("SECRET smtp pass");
const QString kSender = QStringLiteral("reports@example.test");

enum class Step { Email, Model };

} // namespace

Q_DECLARE_METATYPE(Step)

class TestReportHostilePeers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { DriverTestKit::prepareLogs(); }
    void hostilePeer_data();
    void hostilePeer();

private:
    // One read of holding register 0 from the neighbour; true when the answer came.
    bool neighbourAnswers(quint16 port);
};

void TestReportHostilePeers::hostilePeer_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("holds"); // the peer keeps the step waiting until its deadline
    QTest::addColumn<QString>("expected");

    const QString dialogue = QStringLiteral("SMTP dialogue did not finish within %1 ms.").arg(kDeadlineMs);
    const QString tooLarge = QStringLiteral("AI API reply too large (more than %1 bytes).")
                                 .arg(LlmReportRequest::kMaxReplyBytes);
    QTest::newRow("SMTP slowloris") << Step::Email << "smtp-slowloris" << true << dialogue;
    QTest::newRow("SMTP slow continuation lines") << Step::Email << "smtp-slow-lines" << true << dialogue;
    QTest::newRow("SMTP endless continuation") << Step::Email << "smtp-continuation" << false
                                               << "SMTP reply too large (more than 65536 bytes).";
    QTest::newRow("SMTP no line feed") << Step::Email << "smtp-no-line-feed" << false
                                       << "SMTP reply line too long (more than 4096 bytes).";
    QTest::newRow("SMTP huge line") << Step::Email << "smtp-huge-line" << false
                                    << "SMTP reply line too long (more than 4096 bytes).";
    QTest::newRow("model huge body") << Step::Model << "http-huge-body" << false << tooLarge;
    QTest::newRow("model announced huge body") << Step::Model << "http-announced-body" << false << tooLarge;
    QTest::newRow("model chunked body past the limit") << Step::Model << "http-chunked" << false << tooLarge;
    QTest::newRow("model chunks without end")
        << Step::Model << "http-slow-chunks" << true
        << QStringLiteral("Timed out waiting for AI API response after %1 ms.").arg(kDeadlineMs);
    QTest::newRow("model echoing error") << Step::Model << "http-echo-error" << false
                                         << "AI API request failed (500): ";
    // Asked for a plain body, the service sends a compressed one: refused, never inflated.
    const QString encoded = QStringLiteral("AI API reply refused: reply in the content encoding \"gzip\"");
    QTest::newRow("model gzip bomb") << Step::Model << "http-gzip-bomb" << false << encoded;
    QTest::newRow("model gzip bomb of 4 GiB") << Step::Model << "http-big-gzip-bomb" << false << encoded;
}

bool TestReportHostilePeers::neighbourAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    // Transaction 1, unit 1, read holding registers: address 0, one register.
    socket.write(QByteArray::fromHex("000100000006010300000001"));
    QByteArray answer;
    while (answer.size() < 11 && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer.size() == 11 && answer.startsWith(QByteArray::fromHex("00010000000501030200"));
}

void TestReportHostilePeers::hostilePeer()
{
    QFETCH(Step, step);
    QFETCH(QString, mode);
    QFETCH(bool, holds);
    QFETCH(QString, expected);

    // Qt reports a reply it failed itself a second time when it is aborted again.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("must only be called once")));
    HostilePeer peer;
    QCOMPARE(peer.start(mode), QString());

    // The neighbour: a Modbus TCP server on the worker thread the runner lives on.
    DriverTestKit kit;
    ProtocolData modbus;
    modbus.name = DriverTestKit::connectionName() + QStringLiteral("-modbus");
    modbus.type = kModbusTcpServer;
    const quint16 modbusPort = TestSupport::freeTcpPort();
    modbus.customData = {{"Ip", "127.0.0.1"}, {"Port", QString::number(modbusPort)}, {"id", 1},
                         {"Coils", 10},       {"Discretes", 10},                    {"Holdings", 10},
                         {"Inputs", 10}};
    ProtocolIf *server = kit.create(kModbusTcpServer, modbus);
    QVERIFY(server);
    server->Connect().waitForFinished();
    QTRY_VERIFY(kit.statuses.contains("Connected"));
    QVERIFY(neighbourAnswers(modbusPort));
    const auto stopServer = qScopeGuard([server] { server->Disconnect().waitForFinished(); });

    ProtocolData data;
    data.name = DriverTestKit::connectionName();
    data.type = 10;
    data.customData = {
        {"AiApiUrl", QStringLiteral("http://user:%1@127.0.0.1:%2/v1/chat/completions?token=%3#%4")
                         .arg(kUrlPassword).arg(peer.port()).arg(kUrlToken, kUrlFragment)},
        {"AiApiKey", kApiKey},
        {"AiReportEmail", kSender},
        {"AiReportEmailPassword", kSmtpPassword},
        {"AiReportRecipientEmails", "ops@plant.example"},
        {"AiReportEmailSmtpHost", "127.0.0.1"},
        {"AiReportEmailSmtpPort", int(peer.port())},
    };
    auto *runner = new SqlAiReportRunner(QStringLiteral("unused"), {}, nullptr);
    runner->setProtocolData(data);
    // A peer that holds the step meets the short deadline; the others must end by their size
    // limits, well before a deadline that a loaded machine cannot reach.
    const int deadlineMs = holds ? kDeadlineMs : 30000;
    runner->setLlmTimeoutMs(deadlineMs);
    SmtpClient::Limits limits;
    limits.waitMs = deadlineMs;
    limits.dialogueMs = deadlineMs;
    runner->setEmailLimits(limits);
    runner->moveToThread(&kit.worker);
    const auto cleanup = qScopeGuard([runner] { TestSupport::deleteOnOwnThread(runner); });

    const qint64 peakBefore = TestSupport::peakResidentKb();
    std::atomic<bool> ended = false;
    QString error; // written on the worker before ended is set
    QMetaObject::invokeMethod(runner, [&, runner] {
        const auto record = [&, runner](const QString &failure) {
            // The way the cycle ends in failure: a state key and an error event.
            runner->recordFailure(failure);
            error = failure;
            ended = true;
        };
        QString posted;
        if (step == Step::Email) {
            runner->startReportEmail(QStringLiteral("Report"), [record](bool sent, const QString &why) {
                record(sent ? QStringLiteral("sent") : why);
            });
        } else if (!runner->requestLlmReport(QStringLiteral("{}"), QStringLiteral("{}"), false,
                                             [record](bool ok, const QString &, const QString &, const QString &why) {
                                                 record(ok ? QStringLiteral("report") : why);
                                             },
                                             &posted)) {
            record(posted);
        }
    });

    QCOMPARE(peer.nextLine(), QStringLiteral("CONNECTED"));
    if (holds) {
        // The peer holds the step: the thread it started on serves its neighbour meanwhile.
        QVERIFY(neighbourAnswers(modbusPort));
        QVERIFY2(!ended, "the step ended before the neighbour was asked");
    }
    QTRY_VERIFY_WITH_TIMEOUT(ended, 40000);
    QVERIFY(neighbourAnswers(modbusPort));

    QVERIFY2(error.startsWith(expected), qPrintable(error.left(600)));
    QVERIFY2(error.size() <= 700, qPrintable(QString::number(error.size())));
    // The client took in little of what the peer offered (64 MiB, 1 GiB or without end):
    // the limit and what the kernel buffers on the way.
    const qint64 sent = peer.nextSent();
    QVERIFY2(sent >= 0 && sent < 40 * 1024 * 1024, qPrintable(QString::number(sent)));
    // Memory follows: the peak grows by a small multiple of the limit (the sanitizer keeps
    // freed blocks for a while), far from what the peer offered.
    const qint64 grownKb = TestSupport::peakResidentKb() - peakBefore;
    QVERIFY2(grownKb < 160 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(grownKb)));

    // No secret in the error, the state or the log, even from a peer that echoes them.
    QVariantMap state;
    QMetaObject::invokeMethod(runner, [&] { state = runner->settings(); }, Qt::BlockingQueuedConnection);
    QCOMPARE(state.value("AiReportIsolationLastError").toString(), error.trimmed());
    QVERIFY(DriverTestKit::waitForLogMarker(data.name));
    const QStringList logged = DriverTestKit::loggedLines(data.name);
    QVERIFY(std::any_of(logged.cbegin(), logged.cend(),
                        [](const QString &line) { return line.contains("AI report runner execution failed"); }));
    const QStringList secrets = {kApiKey, kUrlPassword, kUrlToken, kUrlFragment, kSmtpPassword,
                                 QString::fromLatin1(kSmtpPassword.toUtf8().toBase64())};
    for (const QString &secret : secrets) {
        QVERIFY2(!error.contains(secret), qPrintable(secret));
        for (const QString &line : logged)
            QVERIFY2(!line.contains(secret), qPrintable(line.left(300)));
    }
}

QTEST_GUILESS_MAIN(TestReportHostilePeers)
#include "tst_report_hostile_peers.moc"
