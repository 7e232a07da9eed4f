/*
 * Checks that buildDeterministicReportContext turns an analysis JSON object and a requested
 * language into one flat report context: counts, sorted tag lists, per-tag statistics, a time
 * window, a classification, a severity and evidence sentences. Each slot parses a fixture with
 * ReportFixtures::json, builds the context and reads keys back. The data-driven slots pair a _data
 * table with a QFETCH body that QtTest runs once per row. Several checks require alias keys to
 * equal their primary keys, so renaming or recomputing one key means keeping its alias in step.
 */
#include "ReportAnalysisContext.h"

#include "ReportFixtures.h"

#include <QJsonDocument>
#include <QtTest>

using namespace ReportAnalysisContext;

using ReportFixtures::json;

namespace {

// Turns a JSON array into a QStringList so whole lists can be compared in one QCOMPARE. A
// non-array value gives an empty list, and non-string entries become empty strings, so a wrongly
// typed key fails the comparison instead of crashing.
QStringList strings(const QJsonValue &array)
{
    QStringList list;
    for (const QJsonValue &value : array.toArray())
        list.append(value.toString());
    return list;
}
} // namespace

class TestReportContext : public QObject
{
    Q_OBJECT

private slots:
    void emptyAnalysisFallbacks();
    void typicalAnalysis();
    void countsAndLists_data();
    void countsAndLists();
    void classificationAndSeverity_data();
    void classificationAndSeverity();
    void duplicateTimestampNote();
    void tagStatistics();
    void timeWindowIsTextOrder();
};

void TestReportContext::emptyAnalysisFallbacks()
{
    // A numeric "method" and a tags array with no usable names stand in for an analysis with
    // nothing in it. The null language string must fall back to English and every count must be
    // zero.
    const QJsonObject context = buildDeterministicReportContext(json(R"({"method": 3, "tags": [1, {}]})"), QString());
    QCOMPARE(context.value("method").toString(), QStringLiteral("Isolation Forest"));
    QCOMPARE(context.value("reportLanguage").toString(), QStringLiteral("English"));
    QCOMPARE(context.value("samplesAnalyzed").toInt(-1), 0);
    QCOMPARE(context.value("totalAnomalies").toInt(-1), 0);
    QCOMPARE(context.value("affectedTagCount").toInt(-1), 0);
    QVERIFY(context.value("anomalies").toArray().isEmpty());
    QVERIFY(context.value("topAnomalies").toArray().isEmpty());
    QVERIFY(context.value("affectedTags").toArray().isEmpty());
    QVERIFY(context.value("tagStatistics").toObject().isEmpty());
    // With no timestamps the window is the literal "Not provided". The duplicate note key must be
    // absent, not present with an empty value.
    QCOMPARE(context.value("timestampWindow").toString(), QStringLiteral("Not provided"));
    // An empty analysis still gets a rating: Low severity and the fallback class used when no tag
    // rule applies.
    QCOMPARE(context.value("overallSeverity").toString(), QStringLiteral("Low"));
    QCOMPARE(context.value("classification").toString(), QStringLiteral("Possible Process Disturbance"));
    QCOMPARE(context.value("hasDuplicateTagTimestamp"), QJsonValue(false));
    QVERIFY(!context.contains("duplicateTimestampNote"));
    // Even with nothing found, keyEvidence holds exactly one sentence, with both counts rendered
    // as 0.
    QCOMPARE(strings(context.value("keyEvidence")),
             QStringList{"Isolation Forest detected 0 anomalous sample(s) out of 0 analyzed sample(s)."});
    QCOMPARE(context.value("interpretation").toString(),
             QStringLiteral("The anomaly pattern requires verification with process context, logs, and "
                            "equipment state before any root cause can be confirmed."));
}

void TestReportContext::typicalAnalysis()
{
    // A blank "method" is skipped in favour of the trimmed "detectionMethod". The string "120"
    // must be read as an integer, and the padded " pt-BR " must be trimmed and mapped to
    // Portuguese.
    const QJsonObject context = buildDeterministicReportContext(json(R"({
        "method": "  ", "detectionMethod": " IF v2 ", "samplesAnalyzed": "120",
        "anomalies": [
          {"tag": "temp", "timestamp": "2024-05-01T10:00:00Z", "value": 91.5, "score": -0.08},
          {"tag": "pressure", "timestamp": "2024-05-01T10:00:00Z", "value": 3.2, "score": -0.03},
          {"tag": "temp", "timestamp": "2024-05-01T10:05:00Z", "value": 12, "score": -0.01}
        ]})"), QStringLiteral(" pt-BR "));
    QCOMPARE(context.value("method").toString(), QStringLiteral("IF v2"));
    QCOMPARE(context.value("reportLanguage").toString(), QStringLiteral("Portuguese"));
    QCOMPARE(context.value("samplesAnalyzed").toInt(), 120);
    QCOMPARE(context.value("totalAnomalies").toInt(), 3);
    // affectedTags is sorted: "pressure" comes before "temp" even though temp appears first in the
    // input.
    QCOMPARE(strings(context.value("affectedTags")), (QStringList{"pressure", "temp"}));
    QCOMPARE(context.value("anomaliesByTag").toObject(), json(R"({"pressure": 1, "temp": 2})"));
    // Alias keys such as anomalyCountPerTag and top3AnomaliesByScore must hold the same value as
    // their primary keys.
    QCOMPARE(context.value("anomalyCountPerTag"), context.value("anomaliesByTag"));
    QCOMPARE(context.value("top3AnomaliesByScore"), context.value("topAnomalies"));
    QCOMPARE(context.value("timestampWindow").toString(),
             QStringLiteral("2024-05-01T10:00:00Z to 2024-05-01T10:05:00Z"));
    QCOMPARE(context.value("timestampOrTimeWindow"), context.value("timestampWindow"));
    // temp and pressure share the exact timestamp text 10:00:00Z, so the result is the
    // synchronized class, which rates High.
    QCOMPARE(context.value("classification").toString(), QStringLiteral("Synchronized Multi-Tag Anomaly"));
    QCOMPARE(context.value("overallSeverity").toString(), QStringLiteral("High"));
    QCOMPARE(context.value("severity"), context.value("overallSeverity"));
    // Evidence order is the detection summary, then per-tag counts in sorted tag order, then the
    // synchronized-timestamp sentence.
    QCOMPARE(strings(context.value("keyEvidence")),
             (QStringList{"IF v2 detected 3 anomalous sample(s) out of 120 analyzed sample(s).",
                          "Affected tags: pressure (1), temp (2).",
                          "Anomalies occurred across two or more tags at the same timestamp."}));
    QVERIFY(context.value("interpretation").toString().startsWith("Multiple tags produced anomalous readings"));
}

void TestReportContext::countsAndLists_data()
{
    QTest::addColumn<QByteArray>("analysis");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("top");
    QTest::addColumn<QString>("firstTopTag");
    // When both keys hold integers, anomaliesDetected wins over anomalyCount.
    QTest::newRow("count from anomaliesDetected") << QByteArray(R"({"anomaliesDetected": 7, "anomalyCount": 9})")
                                                  << 7 << 0 << "";
    // A non-integer anomaliesDetected ("x") is skipped and the next key, anomalyCount, supplies 9.
    QTest::newRow("count from anomalyCount") << QByteArray(R"({"anomaliesDetected": "x", "anomalyCount": 9})")
                                             << 9 << 0 << "";
    // A present but empty anomalies array takes precedence over topAnomalies, so the top list is
    // empty while the total still comes from anomalyCount.
    QTest::newRow("empty anomalies wins over topAnomalies")
        << QByteArray(R"({"anomalies": [], "topAnomalies": [{"tag": "a"}], "anomalyCount": 4})") << 4 << 0 << "";
    // A list cut to the strongest anomalies counts as many as the analysis found.
    QTest::newRow("a cut list counts what was found")
        << QByteArray(R"({"topAnomalies": [{"tag":"a"},{"tag":"b"},{"tag":"c"}], "anomalyCount": 50})")
        << 50 << 3 << "";
    // The total is the larger of the reported count and the list length. Here 2 reported against 3
    // listed gives 3; in the row above, 50 against 3 gives 50.
    QTest::newRow("a smaller count does not undercut the list")
        << QByteArray(R"({"anomalies": [{"tag":"a"},{"tag":"b"},{"tag":"c"}], "anomaliesDetected": 2})")
        << 3 << 3 << "";
    // The top list is sorted by ascending score and cut to three: s4 (-0.5), s2 (-0.2), s3
    // (-0.01). The positive s1 and s5 drop out, and the total of 5 comes from the list length.
    QTest::newRow("five give top three lowest first")
        << QByteArray(R"({"anomalies": [{"tag":"s1","score":0.1},{"tag":"s2","score":-0.2},
              {"tag":"s3","score":-0.01},{"tag":"s4","score":-0.5},{"tag":"s5","score":0.3}]})")
        << 5 << 3 << "s4";
}

void TestReportContext::countsAndLists()
{
    QFETCH(QByteArray, analysis);
    const QJsonObject context = buildDeterministicReportContext(json(analysis), "en");
    QFETCH(int, total);
    QCOMPARE(context.value("totalAnomalies").toInt(), total);
    const QJsonArray top_anomalies = context.value("topAnomalies").toArray();
    QFETCH(int, top);
    QCOMPARE(top_anomalies.size(), top);
    QFETCH(QString, firstTopTag);
    // Only the sorting row sets firstTopTag. The other rows leave it empty so this block is
    // skipped, which is why the s2 and s3 positions can be hard-coded here.
    if (!firstTopTag.isEmpty()) {
        QCOMPARE(top_anomalies.at(0).toObject().value("tag").toString(), firstTopTag);
        QCOMPARE(top_anomalies.at(1).toObject().value("tag").toString(), QStringLiteral("s2"));
        QCOMPARE(top_anomalies.at(2).toObject().value("tag").toString(), QStringLiteral("s3"));
    }
}

void TestReportContext::classificationAndSeverity_data()
{
    QTest::addColumn<QByteArray>("anomalies");
    QTest::addColumn<QString>("classification");
    QTest::addColumn<QString>("severity");
    // Two tags with identical timestamp text count as synchronized and rate High.
    QTest::newRow("same text, two tags") << QByteArray(R"([{"tag":"a","timestamp":"2024-05-01T10:00:00Z"},
        {"tag":"b","timestamp":"2024-05-01T10:00:00Z"}])") << "Synchronized Multi-Tag Anomaly" << "High";
    // The same instant written two ways (10:00Z and 12:00+02:00) is not treated as synchronized,
    // because that match is on the text. The parsed times still coincide, so the pair is
    // clustered.
    QTest::newRow("same instant, two texts") << QByteArray(R"([{"tag":"a","timestamp":"2024-05-01T10:00:00Z"},
        {"tag":"b","timestamp":"2024-05-01T12:00:00+02:00"}])") << "Clustered Time-Window Anomaly" << "Low";
    // Exactly 900 seconds apart is still inside the clustering window; the bound is inclusive.
    QTest::newRow("900 s apart") << QByteArray(R"([{"tag":"a","timestamp":"2024-05-01T10:00:00Z"},
        {"tag":"b","timestamp":"2024-05-01T10:15:00Z"}])") << "Clustered Time-Window Anomaly" << "Low";
    // One second past the window, at 901 seconds, the pair falls back to the generic disturbance
    // class.
    QTest::newRow("901 s apart") << QByteArray(R"([{"tag":"a","timestamp":"2024-05-01T10:00:00Z"},
        {"tag":"b","timestamp":"2024-05-01T10:15:01Z"}])") << "Possible Process Disturbance" << "Low";
    // Timestamps that do not parse can neither match in time nor cluster, so the fallback class
    // applies.
    QTest::newRow("unparsable times") << QByteArray(R"([{"tag":"a","timestamp":"t1"},{"tag":"b","timestamp":"t2"}])")
                                      << "Possible Process Disturbance" << "Low";
    // An anomaly with no tag gets the fallback class, but its critical score of -0.9 raises
    // severity to Medium.
    QTest::newRow("no tags") << QByteArray(R"([{"score":-0.9,"timestamp":"t"}])")
                             << "Possible Process Disturbance" << "Medium";
    // One anomaly on one tag with a mild score of -0.01 stays Low.
    QTest::newRow("single tag") << QByteArray(R"([{"tag":"a","timestamp":"t","score":-0.01}])")
                                << "Single-Tag Statistical Anomaly" << "Low";
    // The score arrives as the string "-0.07". It must be parsed, and as a critical value it lifts
    // severity to Medium.
    QTest::newRow("single critical tag") << QByteArray(R"([{"tag":"a","score":"-0.07"}])")
                                         << "Single-Tag Statistical Anomaly" << "Medium";
    // Two anomalies on the same tag rate Medium even without any scores.
    QTest::newRow("two on one tag") << QByteArray(R"([{"tag":"a","timestamp":"t1"},{"tag":"a","timestamp":"t2"}])")
                                    << "Single-Tag Statistical Anomaly" << "Medium";
    // Three critical scores on one tag give High. The -0.05 entry sits exactly on the inclusive
    // critical bound.
    QTest::newRow("three critical on one tag") << QByteArray(R"([{"tag":"a","timestamp":"1","score":-0.05},
        {"tag":"a","timestamp":"2","score":-0.06},{"tag":"a","timestamp":"3","score":-0.9}])")
                                               << "Single-Tag Statistical Anomaly" << "High";
}

void TestReportContext::classificationAndSeverity()
{
    QFETCH(QByteArray, anomalies);
    // Each row holds only the anomalies array, which is wrapped here into an analysis object, with
    // a null language.
    const QJsonObject context =
        buildDeterministicReportContext(json("{\"anomalies\": " + anomalies + "}"), QString());
    QFETCH(QString, classification);
    QCOMPARE(context.value("classification").toString(), classification);
    QFETCH(QString, severity);
    QCOMPARE(context.value("overallSeverity").toString(), severity);
}

void TestReportContext::duplicateTimestampNote()
{
    // The same tag with the same timestamp text twice must set the flag and produce a note.
    const QJsonObject context = buildDeterministicReportContext(
        json(R"({"anomalies": [{"tag":"a","timestamp":"t"},{"tag":"a","timestamp":"t"}]})"), QString());
    QCOMPARE(context.value("hasDuplicateTagTimestamp"), QJsonValue(true));
    const QString note = context.value("duplicateTimestampNote").toString();
    QVERIFY(note.startsWith("Multiple readings for the same tag share the same timestamp."));
    // The note is appended as the last evidence sentence.
    QCOMPARE(strings(context.value("keyEvidence")).last(), note);
    QCOMPARE(context.value("overallSeverity").toString(), QStringLiteral("Medium"));
}

void TestReportContext::tagStatistics()
{
    // Tags come from plain strings and from objects with "name", while the object with a blank
    // "tag" is dropped. Anomaly tags are merged in and the whole list is sorted.
    const QJsonObject context = buildDeterministicReportContext(json(R"({
        "tags": [" listed ", {"name": "named"}, {"tag": " "}],
        "anomaliesByTag": {"num": 10},
        "anomalies": [{"tag":"num","value":4},{"tag":"num","value":-2},{"tag":"txt","value":"high"}]})"),
        QString());
    QCOMPARE(strings(context.value("affectedTags")), (QStringList{"listed", "named", "num", "txt"}));
    QCOMPARE(context.value("affectedTagCount").toInt(), 4);
    // A supplied anomaliesByTag (num: 10) is passed through to the count map and the evidence
    // sentence, overriding the two num anomalies actually present.
    QCOMPARE(context.value("anomaliesByTag").toObject(), json(R"({"num": 10})"));
    QCOMPARE(strings(context.value("keyEvidence")).at(1), QStringLiteral("Affected tags: num (10)."));
    // tagStatistics counts the real entries instead (num: 2). Min and max come only from numeric
    // values, so tags with none, including txt with its string "high", report "not provided".
    QCOMPARE(context.value("tagStatistics").toObject(), json(R"({
        "listed": {"anomalyCount": 0, "min": "not provided", "max": "not provided"},
        "named": {"anomalyCount": 0, "min": "not provided", "max": "not provided"},
        "num": {"anomalyCount": 2, "min": -2, "max": 4},
        "txt": {"anomalyCount": 1, "min": "not provided", "max": "not provided"}})"));
}

void TestReportContext::timeWindowIsTextOrder()
{
    // The second timestamp carries surrounding spaces and must be trimmed before comparison.
    const QJsonObject context = buildDeterministicReportContext(json(R"({"anomalies": [
        {"tag":"a","timestamp":"2024-05-01T10:00:00Z"},{"tag":"a","timestamp":" 2024-05-01T09:00:00Z "},
        {"tag":"a","timestamp":"2024-05-01T09:00:00Z"}]})"), QString());
    // The window ends are the smallest and largest timestamp strings, joined by " to ".
    QCOMPARE(context.value("timestampWindow").toString(),
             QStringLiteral("2024-05-01T09:00:00Z to 2024-05-01T10:00:00Z"));
    // A single distinct timestamp is shown on its own, without " to ".
    const QJsonObject single = buildDeterministicReportContext(
        json(R"({"anomalies": [{"tag":"a","timestamp":"2024-05-01T10:00:00Z"}]})"), QString());
    QCOMPARE(single.value("timestampWindow").toString(), QStringLiteral("2024-05-01T10:00:00Z"));
}

QTEST_GUILESS_MAIN(TestReportContext)
#include "tst_report_context.moc"
