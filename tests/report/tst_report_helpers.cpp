/*
 * Unit tests for the ReportContentHelpers and ReportTexts functions behind report content: number
 * formatting, score severity bands, UTC timestamp parsing, markdown escaping and cleanup, JSON
 * field lookup with fallbacks, anomaly summaries, per-tag value statistics and fixed phrases for
 * English, Spanish and Portuguese. Most slots are data-driven _data/body pairs. localizedPhrases
 * computes each phrase inside its _data table, so its body only compares two strings.
 */
#include "ReportContentHelpers.h"
#include "ReportFixtures.h"
#include "ReportTexts.h"

#include <QJsonDocument>
#include <QtTest>

using namespace ReportContentHelpers;
using namespace ReportTexts;

using ReportFixtures::json;

class TestReportHelpers : public QObject
{
    Q_OBJECT

private slots:
    void formatsNumbers_data();
    void formatsNumbers();
    void severityThresholds_data();
    void severityThresholds();
    void parsesUtcTimestamps();
    void escapesTableCells();
    void readsFirstStringsAndInts();
    void buildsAnomalySummary();
    void buildsTagValueStats();
    void detectsDuplicateTagTimestamps();
    void cleansReportText_data();
    void cleansReportText();
    void canonicalLanguage_data();
    void canonicalLanguage();
    void localizedPhrases_data();
    void localizedPhrases();
    void deviationLabels_data();
    void deviationLabels();
    void nextStepsPerLanguage();
};

void TestReportHelpers::formatsNumbers_data()
{
    // The expected texts match printf "%.12g": up to twelve significant digits, no trailing zeros,
    // and exponent form for 1e-05 and 1e+15, while 1234567 stays plain.
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("fraction") << 12.5 << "12.5";
    QTest::newRow("negative score") << -0.0731 << "-0.0731";
    QTest::newRow("whole") << 1234567.0 << "1234567";
    QTest::newRow("twelve digits") << 1.0 / 3.0 << "0.333333333333";
    QTest::newRow("small") << 0.00001 << "1e-05";
    QTest::newRow("large") << 1e15 << "1e+15";
    QTest::newRow("zero") << 0.0 << "0";
}

void TestReportHelpers::formatsNumbers()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(formatReportNumber(value), text);
}

void TestReportHelpers::severityThresholds_data()
{
    QTest::addColumn<double>("score");
    QTest::addColumn<QString>("severity");
    // Bands are inclusive at their bounds: -0.05 and below is Critical, -0.02 down to just above
    // -0.05 is Moderate, and anything above -0.02, including 0, is Low.
    QTest::newRow("-0.05") << -0.05 << "Critical";
    QTest::newRow("below -0.05") << -0.0500001 << "Critical";
    QTest::newRow("-0.02") << -0.02 << "Moderate";
    QTest::newRow("-0.019") << -0.019 << "Low";
    QTest::newRow("0") << 0.0 << "Low";
}

void TestReportHelpers::severityThresholds()
{
    QFETCH(double, score);
    QFETCH(QString, severity);
    QCOMPARE(severityForScore(score), severity);
}

void TestReportHelpers::parsesUtcTimestamps()
{
    // Blank and free-text input give an invalid QDateTime.
    QVERIFY(!parseUtcTimestamp(QStringLiteral("   ")).isValid());
    QVERIFY(!parseUtcTimestamp(QStringLiteral("yesterday")).isValid());
    // Surrounding spaces are trimmed and milliseconds are kept, giving the 456 ms gap below.
    const QDateTime with_ms = parseUtcTimestamp(QStringLiteral(" 2024-05-01T10:20:30.456Z "));
    const QDateTime without_ms = parseUtcTimestamp(QStringLiteral("2024-05-01T10:20:30Z"));
    QVERIFY(with_ms.isValid() && without_ms.isValid());
    QCOMPARE(with_ms.timeSpec(), Qt::UTC);
    QCOMPARE(without_ms.msecsTo(with_ms), 456);
    // An offset is converted to UTC, so 12:20:30+02:00 equals 10:20:30Z.
    QCOMPARE(parseUtcTimestamp(QStringLiteral("2024-05-01T12:20:30+02:00")), without_ms);
}

void TestReportHelpers::escapesTableCells()
{
    // The cell is trimmed, the pipe is escaped with a backslash and the newline becomes a space.
    QCOMPARE(escapeMarkdownTableCell(QStringLiteral("  a|b\nc\rd ")), QStringLiteral("a\\|b c\rd"));
}

void TestReportHelpers::readsFirstStringsAndInts()
{
    const QJsonObject object = json(R"({"tag": 5, "name": " pump ", "blank": "  ", "frac": 2.5,
        "digits": " 42 ", "mixed": "42abc", "big": 1e12, "n": 7})");
    // The non-string 5 under "tag" is skipped and " pump " is trimmed. When every key is blank or
    // missing, the fallback is returned exactly as given, spaces included.
    QCOMPARE(firstNonEmptyString(object, {"tag", "name"}, "x"), QStringLiteral("pump"));
    QCOMPARE(firstNonEmptyString(object, {"blank", "missing"}, " fb "), QStringLiteral(" fb "));
    // A numeric value that is not a representable int (2.5, 1e12) ends the search with 0 without
    // trying later keys. A string that does not parse ("42abc") is skipped, so "n" gives 7.
    QCOMPARE(firstIntValue(object, {"frac", "n"}), 0);
    QCOMPARE(firstIntValue(object, {"digits"}), 42);
    QCOMPARE(firstIntValue(object, {"mixed", "n"}), 7);
    QCOMPARE(firstIntValue(object, {"big", "n"}), 0);
    QCOMPARE(firstIntValue(object, {"missing"}), 0);
    const QHash<QString, QString> columns{{"ts", "TS"}, {"value", "Value"}};
    // Candidates are trimmed and matched against the keys without regard to case, and the mapped
    // value is returned. With no match the result is a null QString.
    QCOMPARE(firstMatchingColumn(columns, {"time", " VALUE "}), QStringLiteral("Value"));
    QCOMPARE(firstMatchingColumn(columns, {"time"}), QString());
}

void TestReportHelpers::buildsAnomalySummary()
{
    // Non-array anomalies and topAnomalies give nothing. A present but empty anomalies array also
    // wins over a filled topAnomalies.
    QVERIFY(buildAnomalySummary(json(R"({"anomalies": {}, "topAnomalies": 3})")).isEmpty());
    QVERIFY(buildAnomalySummary(json(R"({"anomalies": [], "topAnomalies": [{"tag": "a"}]})")).isEmpty());

    // The summary accepts alternate keys (name, timestamp_utc, anomalyScore), trims strings and
    // parses numeric text. Severity is recomputed from the score, so the supplied "Low" becomes
    // Critical for -0.07. The non-object 7 is dropped, and the unparsable "oops" score falls
    // through to anomaly_score.
    const QJsonArray summary = buildAnomalySummary(json(R"({"topAnomalies": [
        {"name": " b ", "timestamp_utc": " t2 ", "anomalyScore": " -0.07 ", "severity": "Low"},
        7,
        {"tag": "a", "value": "x", "score": "oops", "anomaly_score": -0.03},
        {"value": null}
    ]})"));
    QCOMPARE(summary.size(), 3);
    const QJsonObject first = summary.at(0).toObject();
    QCOMPARE(first, json(R"({"tag": "b", "timestamp": "t2", "value": null, "score": -0.07,
                             "severity": "Critical"})"));
    QCOMPARE(summary.at(1).toObject(), json(R"({"tag": "a", "timestamp": "", "value": "x",
                                                 "score": -0.03, "severity": "Moderate"})"));
    // An entry with no fields is still kept, with an empty tag and a score of 0.
    QCOMPARE(summary.at(2).toObject().value("tag").toString(), QString());
    QCOMPARE(summary.at(2).toObject().value("score").toDouble(), 0.0);
}

void TestReportHelpers::buildsTagValueStats()
{
    // " a " is trimmed into the same bucket as "a". The string "9" is counted but ignored for min
    // and max, leaving -1 and 5. "text" counts without a value, and the empty tag and the bare 4
    // are skipped.
    const QJsonArray entries = QJsonDocument::fromJson(R"([
        {"tag": " a ", "value": 5}, {"tag": "a", "value": -1}, {"tag": "a", "value": "9"},
        {"tag": "b", "value": "text"}, {"tag": "", "value": 3}, 4])").array();
    const TagValueStatsHash stats = buildTagValueStats(entries);
    QCOMPARE(stats.size(), 2);
    QCOMPARE(stats.value("a").count, 3);
    QCOMPARE(stats.value("a").min, -1.0);
    QCOMPARE(stats.value("a").max, 5.0);
    QVERIFY(stats.value("a").hasValue);
    QCOMPARE(stats.value("b").count, 1);
    QVERIFY(!stats.value("b").hasValue);
}

void TestReportHelpers::detectsDuplicateTagTimestamps()
{
    const auto array = [](const char *text) { return QJsonDocument::fromJson(text).array(); };
    // An empty timestamp never matches a filled one.
    QVERIFY(!groupAnomaliesByTimestamp(array(R"([{"tag":"a","timestamp":"t"},{"tag":"a","timestamp":""}])")));
    // Different tags at the same time are not duplicates.
    QVERIFY(!groupAnomaliesByTimestamp(array(R"([{"tag":"a","timestamp":"t"},{"tag":"b","timestamp":"t"}])")));
    // Tag and timestamp are trimmed before comparing, so "a"/"t" and " a"/"t " are duplicates.
    QVERIFY(groupAnomaliesByTimestamp(array(R"([{"tag":"a","timestamp":"t"},{"tag":" a","timestamp":"t "}])")));
}

void TestReportHelpers::cleansReportText_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    // Heading marks and bold are stripped and the line is trimmed.
    QTest::newRow("heading") << "  ## **Title** \nbody" << "Title\nbody";
    // The "*" bullet is removed but its leading indent stays.
    QTest::newRow("bullet keeps indent") << "x\n   * item" << "x\n   item";
    // Table pipes are dropped and the cells are joined by three spaces.
    QTest::newRow("table row") << "| a | b |" << "a   b";
    // Fence lines vanish and inline backticks are removed.
    QTest::newRow("fences and ticks") << "```\ncode `x`\n```" << "code x";
    // Carriage returns become newlines, and outer blank lines are dropped while inner ones stay,
    // so "\r\r" yields one blank line between a and b.
    QTest::newRow("carriage returns, inner blank lines") << "\r\n\r\na\r\rb\n\n" << "a\n\nb";
    QTest::newRow("other marks stay") << "- one\n1. two\n_x_ *y" << "- one\n1. two\n_x_ *y";
}

void TestReportHelpers::cleansReportText()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QCOMPARE(cleanReportText(input), output);
}

void TestReportHelpers::canonicalLanguage_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("canonical");
    // Matching ignores case and surrounding spaces and accepts both language names and codes.
    // Unknown names are kept trimmed, and blank input gives English.
    QTest::newRow("spanish with tilde") << QStringLiteral("  ESPA\u00d1OL ") << "Spanish";
    QTest::newRow("es") << "es" << "Spanish";
    QTest::newRow("brazilian code") << "PT-BR" << "Portuguese";
    QTest::newRow("portuguese with circumflex") << QStringLiteral("PORTUGU\u00caS") << "Portuguese";
    QTest::newRow("brazilian portuguese") << " Brazilian Portuguese" << "Portuguese";
    QTest::newRow("english code") << "EN" << "English";
    QTest::newRow("blank") << "   " << "English";
    QTest::newRow("unknown kept") << "  Deutsch " << "Deutsch";
}

void TestReportHelpers::canonicalLanguage()
{
    QFETCH(QString, input);
    QFETCH(QString, canonical);
    QCOMPARE(canonicalReportLanguage(input), canonical);
}

void TestReportHelpers::localizedPhrases_data()
{
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QString>("expected");
    // The arguments after the language are the English, Portuguese and Spanish texts, in that
    // order. An unsupported language such as French gets the English one.
    QTest::newRow("pick pt") << pickLocalized("pt", "en", "pt", "es") << "pt";
    QTest::newRow("pick es") << pickLocalized("Spanish", "en", "pt", "es") << "es";
    QTest::newRow("pick fallback") << pickLocalized("French", "en", "pt", "es") << "en";
    QTest::newRow("severity critical en") << localizedSeverityLabel("Critical", "English") << "Critical";
    QTest::newRow("severity critical es") << localizedSeverityLabel("Critical", "es") << "Baja";
    QTest::newRow("severity critical pt") << localizedSeverityLabel("Critical", "pt") << "Baixa";
    QTest::newRow("severity medium es") << localizedSeverityLabel("Medium", "es") << "Media";
    QTest::newRow("action medium en") << localizedActionLabel("Medium", "en") << "Review required";
    QTest::newRow("action lower-case low") << localizedActionLabel("low", "en") << "Review required";
    QTest::newRow("action low pt") << localizedActionLabel("Low", "pt") << "Monitorar";
    QTest::newRow("action low es") << localizedActionLabel("Low", "es") << "Monitorear";
    // An unknown language falls back to the English action label.
    QTest::newRow("action high German") << localizedActionLabel("High", "Deutsch") << "Escalate";
    QTest::newRow("recommended medium pt") << localizedRecommendedAction("Medium", "pt")
        << "Atribuir a revisao para operacoes ou manutencao no proximo turno disponivel.";
    QTest::newRow("recommended other es") << localizedRecommendedAction("x", "es")
        << "Monitorear y revisar si el patron se repite.";
    QTest::newRow("meaning clustered es") << localizedClassificationMeaning("Clustered Time-Window Anomaly", "es")
        << "Esto puede indicar una perturbacion corta del proceso, demora de comunicacion o datos en buffer.";
    QTest::newRow("meaning fallback en") << localizedClassificationMeaning("Possible Process Disturbance", "en")
        << "This may indicate a process issue or telemetry issue that requires verification.";
}

void TestReportHelpers::localizedPhrases()
{
    QFETCH(QString, phrase);
    QFETCH(QString, expected);
    QCOMPARE(phrase, expected);
}

void TestReportHelpers::deviationLabels_data()
{
    QTest::addColumn<QString>("anomaly");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("label");
    // Position 0 always gets the strongest-deviation label. Later positions compare the value with
    // the tag's min and max: equal to min gives the low label, equal to max the high label,
    // anything else the generic one.
    QTest::newRow("first always strongest") << R"({"tag":"a","value":0})" << 0 << "es" << "mayor desviacion";
    QTest::newRow("at minimum") << R"({"tag":"a","value":0})" << 1 << "en" << "abnormal low value";
    QTest::newRow("at maximum pt") << R"({"tag":"a","value":10})" << 2 << "pt" << "valor alto anormal";
    QTest::newRow("between") << R"({"tag":"a","value":5})" << 1 << "en" << "statistical deviation";
    // Numeric text is not compared with the bounds, so "0" does not count as the minimum.
    QTest::newRow("numeric text") << R"({"tag":"a","value":"0"})" << 1 << "en" << "statistical deviation";
    QTest::newRow("unknown tag") << R"({"tag":"z","value":0})" << 1 << "pt" << "desvio estatistico";
    QTest::newRow("tag without numbers") << R"({"tag":"t","value":1})" << 1 << "en" << "statistical deviation";
    // For the "one" tag min and max are both 3; the low check runs first and wins.
    QTest::newRow("equal bounds low first") << R"({"tag":"one","value":3})" << 1 << "en" << "abnormal low value";
}

void TestReportHelpers::deviationLabels()
{
    QFETCH(QString, anomaly);
    QFETCH(int, position);
    QFETCH(QString, language);
    // Shared statistics: a spans 0 to 10, t has no numeric values, and one has a single value of
    // 3.
    const TagValueStatsHash stats = buildTagValueStats(QJsonDocument::fromJson(R"([
        {"tag":"a","value":0},{"tag":"a","value":10},{"tag":"a","value":5},
        {"tag":"t","value":"x"},{"tag":"one","value":3}])").array());
    QFETCH(QString, label);
    QCOMPARE(deviationLabel(json(anomaly.toUtf8().constData()), stats, position, language), label);
}

void TestReportHelpers::nextStepsPerLanguage()
{
    // An unknown language yields the three English steps.
    QCOMPARE(localizedNextSteps("Klingon").size(), 3);
    QCOMPARE(localizedNextSteps("Klingon").first(),
             QStringLiteral("Check plant alarms and operator actions at the detected time."));
    QCOMPARE(localizedNextSteps("es").at(1),
             QStringLiteral("Revise logs de PLC, SCADA, MQTT y base de datos alrededor de este horario."));
    QCOMPARE(localizedNextSteps("pt").at(2),
             QStringLiteral("Confirme se o evento foi uma mudanca real do processo ou um problema de registro."));
}

QTEST_GUILESS_MAIN(TestReportHelpers)
#include "tst_report_helpers.moc"
