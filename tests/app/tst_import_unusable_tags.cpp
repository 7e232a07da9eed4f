// A configuration file imported through the window's command (the view model), with MQTT
// tags that have no usable topic beside a good one, against a real mosquitto broker.
#include <QtTest>

#include "FakeUserPrompts.h"
#include "MessageCapture.h"
#include "MosquittoBroker.h"
#include "ProtocolManager.h"
#include "ProtocolModel.h"
#include "TestLogReader.h"
#include "TestSupport.h"
#include "ViewModel.h"

namespace {
constexpr int kWaitMs = 30000;
const QString kClientId = QStringLiteral("qf-import-window");

QJsonObject tag(const QString &name, const QJsonObject &options)
{
    return QJsonObject{{"Name", name}, {"CustomData", options}, {"Links", QJsonArray()}};
}
} // namespace

class TestImportUnusableTags : public QObject
{
    Q_OBJECT
    QTemporaryDir dataHome;
    QTemporaryDir files;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dataHome.isValid());
        QVERIFY(files.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    }

    // Each bad tag is named in a line of the event log and of the terminal and left out;
    // the connection connects once, the good tag takes every value published on its topic,
    // and the row shows the type's picture, the file having no "Icon".
    void tagsWithoutUsableTopic()
    {
        MosquittoBroker broker(TestSupport::freeTcpPort());
        if (!broker.start())
            QF_SKIP_PEER("mosquitto did not start");
        const QJsonObject config{
            {"Broker",
             QJsonObject{{"Type", "MQTT"},
                         {"Id", kClientId},
                         {"CustomData", QJsonObject{{"Ip", "127.0.0.1"}, {"Port", QString::number(broker.port())}}},
                         {"Tags", QJsonArray{tag("Good", {{"Variable", "plant/good"}}), tag("NoTopic", {{"Unit", "C"}}),
                                             tag("EmptyTopic", {{"Variable", ""}})}}}}};
        const QString path = files.filePath("config.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        file.close();

        ProtocolModel model;
        auto fake = std::make_unique<FakeUserPrompts>();
        fake->openPath = path;
        ViewModel viewModel(&model, nullptr, QString(), std::move(fake));
        MessageCapture::install();
        const auto uninstall = qScopeGuard([] { MessageCapture::uninstall(); });
        viewModel.importConfig();

        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), ProtocolModel::ImgRole).toString(), QStringLiteral("qrc:/images/images/mqtt.png"));
        QCOMPARE(model.tags("Broker"), QStringList{"Good"});
        const QStringList said{
            R"(Broker (MQTT): Tag left out of the configuration tag=EmptyTopic: an empty topic (Variable=""))",
            R"(Broker (MQTT): Tag left out of the configuration tag=NoTopic: no topic (the tag has no option "Variable"))"};
        for (const QString &line : said)
            QVERIFY2(MessageCapture::messages().contains(line), qPrintable(MessageCapture::messages().join('\n')));
        for (const char *bad : {"EmptyTopic", "NoTopic"}) {
            const QRegularExpression logged(
                QStringLiteral(R"(\[protocol name Broker\] \[type=MQTT\].*Tag left out of the configuration.*tag=%1: )")
                    .arg(bad));
            QTRY_VERIFY_WITH_TIMEOUT(logged.match(TestLogReader::todaysLog()).hasMatch(), kWaitMs);
        }

        viewModel.changeProtocolStatus("Broker");
        QVERIFY(broker.waitForSubscriptions(kClientId, 1));
        const auto protocol = viewModel.protocolManager()->Protocol("Broker");
        QVERIFY(protocol);
        // The window in which a storm would show: until the good tag took five values, each
        // published once the one before it arrived.
        for (int value = 1; value <= 5; ++value) {
            QVERIFY(broker.publish("plant/good", QByteArray::number(value)));
            QTRY_COMPARE_WITH_TIMEOUT(protocol->GetProperties().result().GetTag("Good").value, QString::number(value),
                                      kWaitMs);
        }
        const QString broker_log = broker.log();
        QCOMPARE(broker_log.count(QRegularExpression("New client connected from \\S+ as " + kClientId + " \\(")), 1);
        QVERIFY2(!broker_log.contains("malformed packet"), qPrintable(broker_log));
        QVERIFY(!TestLogReader::todaysLog().contains("Could not subscribe to topic"));
    }
};

QTEST_MAIN(TestImportUnusableTags)
#include "tst_import_unusable_tags.moc"
