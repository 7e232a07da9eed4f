// The isolation-forest scripts on small labelled datasets: what they report as anomalous, in
// which order, and which tags they leave unscored. Every dataset is trained on and then
// analysed, as a report cycle does.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <utility>

#include "TestSupport.h"

namespace {

const QString kPython = QStringLiteral("/usr/bin/python3");
constexpr int kRows = 240;

QString timeOf(int row)
{
    return QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC).addSecs(60 * row).toString(Qt::ISODateWithMs);
}

// A steady signal: level, a slow swing of 3 noise deviations and Gaussian noise.
QList<double> signal(double level, double noise, quint32 seed)
{
    QRandomGenerator random(seed);
    QList<double> values;
    for (int i = 0; i < kRows; ++i) {
        const double gauss = std::sqrt(-2.0 * std::log(1.0 - random.generateDouble()))
                             * std::cos(2.0 * M_PI * random.generateDouble());
        values.append(level + 3.0 * noise * std::sin(i / 40.0) + noise * gauss);
    }
    return values;
}

// Rows first to last; a row whose value is NaN gets the text "n/a" instead.
QJsonObject tag(const QString &name, const QList<double> &values, int first = 0, int last = kRows)
{
    QJsonArray rows;
    for (int i = first; i < std::min<int>(last, values.size()); ++i) {
        const QJsonValue value = std::isnan(values.at(i)) ? QJsonValue("n/a") : QJsonValue(values.at(i));
        rows.append(QJsonObject{{"timestampUtc", timeOf(i)}, {"value", value}});
    }
    return QJsonObject{{"tag", name}, {"table", name}, {"rows", rows}};
}

QByteArray dataset(const QJsonArray &tags, QJsonDocument::JsonFormat format = QJsonDocument::Indented)
{
    return QJsonDocument(QJsonObject{{"protocol", "plant"}, {"tags", tags}}).toJson(format);
}

QString at(const QString &name, int row)
{
    return name + u'@' + timeOf(row);
}

} // namespace

class TestAnomalyScripts : public QObject
{
    Q_OBJECT

    // Runs one script with the arguments; the standard error on failure.
    QString run(const QString &script, const QStringList &arguments)
    {
        QProcess process;
        process.start(kPython, QStringList{TestSupport::sourceDir() + "/scripts/ai_report/" + script} + arguments);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("%1 failed: %2").arg(script, QString::fromUtf8(process.readAllStandardError()));
        return QString();
    }

private slots:
    void reportsOnlyWhatIsFarOutsideNormal_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("expected"); // tag@timestamp, strongest first
        QTest::addColumn<bool>("ordered");         // false: the order of equally far readings is free
        QTest::addColumn<QStringList>("unscored");

        const QList<double> flow = signal(40.0, 0.2, 1);
        const QList<double> temp = signal(80.0, 0.5, 2);
        QTest::newRow("clean") << dataset({tag("flow", flow), tag("temp", temp)}) << QStringList() << true
                               << QStringList();

        QList<double> spiked_flow = flow;
        spiked_flow[150] -= 25 * 0.2;
        QList<double> spiked_temp = temp;
        spiked_temp[100] += 80 * 0.5;
        QTest::newRow("one spike per tag, the larger first")
            << dataset({tag("flow", spiked_flow), tag("temp", spiked_temp)})
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();

        QList<double> stepped = temp;
        QStringList step_rows;
        for (int i = kRows - 12; i < kRows; ++i) {
            stepped[i] += 30 * 0.5;
            step_rows.append(at("temp", i));
        }
        QTest::newRow("a step at the end") << dataset({tag("flow", flow), tag("temp", stepped)}) << step_rows << false
                                           << QStringList();

        QList<double> stuck = temp;
        for (int i = 120; i < 160; ++i)
            stuck[i] = stuck[119];
        QTest::newRow("a value stuck inside its band")
            << dataset({tag("flow", flow), tag("temp", stuck)}) << QStringList() << true << QStringList();

        QList<double> state;
        QRandomGenerator random(7);
        for (int i = 0; i < kRows; ++i)
            state.append(random.bounded(10) < 3 ? 1.0 : 0.0);
        QTest::newRow("a state tag") << dataset({tag("flow", flow), tag("pump_running", state)}) << QStringList()
                                     << true << QStringList();

        QJsonArray text_rows;
        for (int i = 0; i < kRows; ++i)
            text_rows.append(QJsonObject{{"timestampUtc", timeOf(i)}, {"value", i % 2 ? "OPEN" : "CLOSED"}});
        QTest::newRow("text-only tag")
            << dataset({tag("flow", spiked_flow), QJsonObject{{"tag", "valve"}, {"table", "valve"}, {"rows", text_rows}}})
            << QStringList{at("flow", 150)} << true << QStringList{"valve"};

        QTest::newRow("too few samples")
            << dataset({tag("flow", spiked_flow), tag("new_sensor", {1.0, 1.1, 9.0, 1.05, 0.95})})
            << QStringList{at("flow", 150)} << true << QStringList{"new_sensor"};

        // Values at both ends of a double cannot be modelled; the tag is left out with its
        // reason and the others are trained.
        QList<double> stuck_high = temp;
        for (int i = 20; i < kRows; ++i)
            stuck_high[i] = 1e308;
        QList<double> half_and_half;
        QList<double> alternating;
        for (int i = 0; i < kRows; ++i) {
            half_and_half.append(i < kRows / 2 ? 1e308 : -1e308);
            alternating.append(i % 2 ? 1e308 : -1e308);
        }
        for (const auto &[name, values] : {std::pair{"stuck at 1e308 for most of the window", stuck_high},
                                           std::pair{"half at +1e308, half at -1e308", half_and_half},
                                           std::pair{"alternating +-1e308", alternating}}) {
            QTest::newRow(name) << dataset({tag("flow", spiked_flow), tag("extreme", values)})
                                << QStringList{at("flow", 150)} << true << QStringList{"extreme"};
        }

        // The same readings in other forms of the file: compact, with CR LF line ends, a tag's
        // rows split over two tag objects, texts among the numbers.
        QTest::newRow("compact file")
            << dataset({tag("flow", spiked_flow), tag("temp", spiked_temp)}, QJsonDocument::Compact)
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();
        QTest::newRow("CR LF line ends")
            << dataset({tag("flow", spiked_flow), tag("temp", spiked_temp)}).replace("\n", "\r\n")
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();
        QTest::newRow("a tag in two objects")
            << dataset({tag("flow", spiked_flow, 0, 100), tag("temp", spiked_temp), tag("flow", spiked_flow, 100)})
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();
        QList<double> gappy_flow = spiked_flow;
        for (int i = 7; i < kRows; i += 31)
            gappy_flow[i] = std::nan("");
        QTest::newRow("texts among the numbers")
            << dataset({tag("flow", gappy_flow), tag("temp", temp)}) << QStringList{at("flow", 150)} << true
            << QStringList();
    }
    void reportsOnlyWhatIsFarOutsideNormal()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, expected);
        QFETCH(bool, ordered);
        QFETCH(QStringList, unscored);

        QTemporaryDir dir;
        const QString input = dir.filePath("dataset.json");
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
        file.close();
        const QString model = dir.filePath("model.joblib");
        const QString output = dir.filePath("analysis.json");
        QCOMPARE(run("isolation_forest_train.py", {"--input", input, "--model", model}), QString());
        QCOMPARE(run("isolation_forest_analyze.py", {"--input", input, "--model", model, "--output", output}),
                 QString());
        QFile result(output);
        QVERIFY(result.open(QIODevice::ReadOnly));
        const QJsonObject analysis = QJsonDocument::fromJson(result.readAll()).object();

        QStringList reported;
        double previous = -1e300;
        QJsonObject counted;
        for (const QJsonValue entry : analysis.value("anomalies").toArray()) {
            const QJsonObject anomaly = entry.toObject();
            reported.append(anomaly.value("tag").toString() + u'@' + anomaly.value("timestamp").toString());
            const double score = anomaly.value("score").toDouble();
            QVERIFY2(score < 0 && score >= previous, qPrintable(reported.last()));
            previous = score;
            const QString severity = score <= -0.05 ? "Critical" : score <= -0.02 ? "Moderate" : "Low";
            QCOMPARE(anomaly.value("severity").toString(), severity);
            counted[anomaly.value("tag").toString()] = counted.value(anomaly.value("tag").toString()).toInt() + 1;
        }
        if (!ordered) {
            reported.sort();
            expected.sort();
        }
        QCOMPARE(reported, expected);
        QCOMPARE(analysis.value("anomaliesDetected").toInt(), expected.size());
        QCOMPARE(analysis.value("anomaliesByTag").toObject(), counted);
        QStringList unscored_tags;
        for (const QJsonValue name : analysis.value("unscoredTags").toArray()) {
            unscored_tags.append(name.toString());
            QVERIFY2(!analysis.value("unscoredReasons").toObject().value(name.toString()).toString().isEmpty(),
                     qPrintable(name.toString()));
        }
        QCOMPARE(unscored_tags, unscored);
    }

    // A tag larger than the scripts hold (made so here by a sample of 16384 rows in runs of
    // 128) is trained on its sample and scored piece by piece: a week at one value per 10 s
    // with a daily swing, a spike and a step of 1000 readings gives what the whole tag gives.
    void largeTagIsScoredInPieces()
    {
        constexpr int kLargeRows = 60000;
        QRandomGenerator random(7);
        const QDateTime start(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
        QByteArray data = R"({"protocol": "plant", "tags": [{"tag": "level", "table": "level", "rows": [)";
        for (int i = 0; i < kLargeRows; ++i) {
            double value = 20.0 + std::sin(2.0 * M_PI * i / 8640.0) + 0.2 * random.generateDouble();
            if (i == kLargeRows / 3)
                value += 25.0;
            if (i >= kLargeRows / 2 && i < kLargeRows / 2 + 1000)
                value += 8.0;
            data += (i ? ",{\"timestampUtc\": \"" : "{\"timestampUtc\": \"")
                    + start.addSecs(10LL * i).toString(Qt::ISODateWithMs).toLatin1() + "\", \"value\": "
                    + QByteArray::number(value, 'g', 17) + "}";
        }
        data += "]}]}";
        QTemporaryDir dir;
        QFile file(dir.filePath("dataset.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
        file.close();
        QFile wrapper(dir.filePath("small_sample.py"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("import runpy, sys\nsys.path.insert(0, sys.argv[1])\nimport isolation_forest_dataset as d\n"
                      "d.SAMPLE_ROWS = 1 << 14\nd.SAMPLE_BLOCK = 1 << 7\nscript = sys.argv[2]\n"
                      "sys.argv = sys.argv[2:]\nrunpy.run_path(script, run_name='__main__')\n");
        wrapper.close();
        const QString scripts = TestSupport::sourceDir() + "/scripts/ai_report/";
        const auto analyse = [&](const QString &kind) -> QJsonObject {
            const QString model = dir.filePath(kind + ".joblib");
            const QString output = dir.filePath(kind + ".json");
            for (const QStringList &step :
                 {QStringList{"isolation_forest_train.py", "--input", file.fileName(), "--model", model},
                  QStringList{"isolation_forest_analyze.py", "--input", file.fileName(), "--model", model, "--output",
                              output}}) {
                QProcess process;
                QStringList arguments{scripts + step.first()};
                if (kind == "pieces")
                    arguments = QStringList{wrapper.fileName(), scripts, scripts + step.first()};
                process.start(kPython, arguments + step.mid(1));
                if (!process.waitForFinished(120000) || process.exitCode() != 0)
                    qWarning().noquote() << process.readAllStandardError();
            }
            QFile result(output);
            return result.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(result.readAll()).object()
                                                    : QJsonObject();
        };
        const QJsonObject whole = analyse("whole");
        const QJsonObject pieces = analyse("pieces");
        QVERIFY(!whole.isEmpty() && !pieces.isEmpty());
        QVERIFY(!whole.value("tagSummaries").toArray().at(0).toObject().contains("scoredInPieces"));
        QVERIFY(pieces.value("tagSummaries").toArray().at(0).toObject().value("scoredInPieces").toBool());
        QCOMPARE(pieces.value("samplesAnalyzed").toInt(), kLargeRows);
        QCOMPARE(whole.value("anomaliesByTag").toObject().value("level").toInt(), 1001);
        QCOMPARE(pieces.value("anomaliesByTag"), whole.value("anomaliesByTag"));
        QCOMPARE(pieces.value("anomalyRangesByTag"), whole.value("anomalyRangesByTag"));
        const QJsonObject strongest = pieces.value("anomalies").toArray().at(0).toObject();
        QCOMPARE(strongest.value("timestamp").toString(), start.addSecs(10LL * (kLargeRows / 3)).toString(Qt::ISODateWithMs));
        QCOMPARE(pieces.value("anomalies").toArray().size(), 200);
    }
};

QTEST_GUILESS_MAIN(TestAnomalyScripts)
#include "tst_anomaly_scripts.moc"
