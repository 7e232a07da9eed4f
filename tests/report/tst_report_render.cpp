/*
 * Checks three renderers of one anomaly analysis against fixed expectations: a Markdown report, a
 * plain-text alert and an HTML alert. Each test parses raw JSON with ReportFixtures::json, renders
 * it, and either compares the whole output or looks for exact substrings. The substrings include
 * section labels, line breaks and inline styles, so a wording or markup change fails them. The
 * alert renderers take a language string: Portuguese and Spanish are matched, and anything else
 * falls back to English. The tests share no state, and only the constant fixtures are reused.
 */
#include "HtmlAlert.h"
#include "MarkdownReport.h"
#include "PlainTextAlert.h"

#include "ReportFixtures.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

using HtmlAlert::renderHtmlAlert;
using MarkdownReport::renderMarkdownReport;
using PlainTextAlert::renderPlainTextAlert;

using ReportFixtures::json;

namespace {

// Two tags at one timestamp (synchronized, high), a text value, a null value, a tag known
// only from "tags", and a tag name with a table bar.
const QByteArray kTypical = R"({
  "method": "Isolation Forest", "samplesAnalyzed": 200, "tags": ["idle"],
  "anomalies": [
    {"tag": "temp", "timestamp": "2024-05-01T10:00:00Z", "value": 12.5, "score": -0.0731},
    {"tag": "a|b", "timestamp": "2024-05-01T10:00:00Z", "value": "line1\nline2", "score": -0.03},
    {"tag": "temp", "timestamp": "2024-05-01T10:05:00Z", "value": 3, "score": -0.04},
    {"tag": "temp", "timestamp": "2024-05-01T10:06:00Z", "value": null}
  ]})";

// The part of the Markdown report that is the same for an empty and a typical analysis: sections 6
// to 8 and the heading of section 9. Only the classification text after that heading changes
// between the two tests.
const QString kMarkdownFixedTail = QStringLiteral(
    "## 6. Possible Explanations\n"
    "- Telemetry/data acquisition issue: one possible explanation is timestamp precision loss, buffering, "
    "duplicated writes, or ingestion behavior.\n"
    "- Communication/network issue: packet delays, reconnect behavior, or buffered delivery could suggest "
    "clustered or repeated readings.\n"
    "- Real process disturbance: the readings may indicate a process event, but this is not confirmed by the "
    "anomaly data alone.\n"
    "- Sensor/electrical noise: repeated or isolated outliers could suggest wiring, grounding, shielding, or "
    "calibration issues that require verification.\n\n"
    "## 7. Recommended Actions\n"
    "- Review available control-system, telemetry, broker, historian, and database logs around the detected "
    "timestamp or time window.\n"
    "- Verify timestamp generation, buffering, duplicate writes, and ingestion behavior.\n"
    "- Compare with process alarms, valve states, pump status, and operator actions.\n"
    "- Inspect wiring, grounding, shielding, and sensor calibration if the pattern repeats.\n\n"
    "## 8. Confidence and Limitations\n"
    "Isolation Forest detects statistical deviations but does not identify root cause by itself. The data alone "
    "is not enough to confirm the root cause. Root cause requires correlation with logs, process context, alarm "
    "history, operator actions, and equipment state.\n\n"
    "## 9. Final Classification\n");
} // namespace

// Each private slot is a QTest test function. The *_data slots feed one row per case to the slot
// of the same name without the suffix.
class TestReportRender : public QObject
{
    Q_OBJECT

private slots:
    void markdownEmptyAnalysis();
    void markdownTypicalAnalysis();
    void markdownKeepsPercentSequences();
    void plainTextEmptyAnalysis();
    void plainTextTypicalAnalysis();
    void alertsCountWhatACutListLeftOut();
    void alertsTakeRangesOverAllAnomalies();
    void alertsNameUnanalysedTags();
    void plainTextLanguages_data();
    void plainTextLanguages();
    void htmlLanguages_data();
    void htmlLanguages();
    void htmlEmptyAnalysis();
    void htmlTypicalAnalysis();
    void htmlEscapesHostileData();
};

// An empty object must yield the whole report word for word. The method name defaults to Isolation
// Forest, counts default to 0, severity is Low, the anomaly table gets one "None reported" row,
// and no synchronized anomaly is found.
void TestReportRender::markdownEmptyAnalysis()
{
    const QString expected =
        QStringLiteral(
            "# Quenderfall Anomaly Report\n\n"
            "## 1. Executive Summary\n"
            "Isolation Forest detected 0 anomalous sample(s) out of 0 analyzed sample(s). The anomaly pattern "
            "requires verification with process context, logs, and equipment state before any root cause can be "
            "confirmed.\n\n"
            "## 2. Detection Metadata\n"
            "- Detection method: Isolation Forest\n"
            "- Samples analyzed: 0\n"
            "- Total anomalies: 0\n"
            "- Affected tags: None reported\n"
            "- Timestamp or time window: Not provided\n"
            "- Overall severity: Low\n\n"
            "## 3. Key Evidence\n"
            "- Isolation Forest detected 0 anomalous sample(s) out of 0 analyzed sample(s).\n\n"
            "## 4. Detected Anomalies\n"
            "| tag | value | anomaly score | severity | timestamp |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| None reported |  |  |  |  |\n\n"
            "## 5. Correlation Analysis\n"
            "No synchronized multi-tag anomaly was detected from the provided anomaly records. Correlation with "
            "process logs and equipment state is still required before interpreting root cause.\n\n")
        + kMarkdownFixedTail + QStringLiteral("Possible Process Disturbance");
    // An exact comparison, so any change to any section of the empty report breaks this test.
    QCOMPARE(renderMarkdownReport(QJsonObject()), expected);
}

void TestReportRender::markdownTypicalAnalysis()
{
    const QString report = renderMarkdownReport(json(kTypical));
    // Affected tags are the union of anomaly tags and the "tags" list, sorted: "idle" appears
    // though it has no anomaly, and "a|b" < "idle" < "temp".
    QVERIFY(report.contains("- Affected tags: a|b, idle, temp\n"));
    // The time window runs from the earliest to the latest timestamp among the anomalies, here
    // 10:00 to 10:06.
    QVERIFY(report.contains("- Timestamp or time window: 2024-05-01T10:00:00Z to 2024-05-01T10:06:00Z\n"));
    QVERIFY(report.contains("- Overall severity: High\n"));
    QVERIFY(report.contains("- Anomalies occurred across two or more tags at the same timestamp.\n"));
    // Rows follow the score, most negative first: -0.0731, -0.04, -0.03, then the anomaly without
    // a score, printed as 0. The table bar is escaped as "\|", the newline inside the value
    // becomes a blank, and a null value leaves its cell empty. Severity per row reads Critical for
    // -0.0731, Moderate for -0.04 and -0.03, and Low for 0.
    QVERIFY(report.contains(
        "| --- | --- | --- | --- | --- |\n"
        "| temp | 12.5 | -0.0731 | Critical | 2024-05-01T10:00:00Z |\n"
        "| temp | 3 | -0.04 | Moderate | 2024-05-01T10:05:00Z |\n"
        "| a\\|b | line1 line2 | -0.03 | Moderate | 2024-05-01T10:00:00Z |\n"
        "| temp |  | 0 | Low | 2024-05-01T10:06:00Z |\n\n"
        "## 5. Correlation Analysis\nCorrelation is high because"));
    QVERIFY(report.contains(kMarkdownFixedTail));
    // Same timestamp on two tags gives the "Synchronized Multi-Tag Anomaly" classification, where
    // the empty analysis got "Possible Process Disturbance".
    QVERIFY(report.endsWith("## 9. Final Classification\nSynchronized Multi-Tag Anomaly"));
}

// "%1", "%2" and "%4" in the method, tag and value must come out literally. A later QString::arg
// applied to text that already holds them would replace them.
void TestReportRender::markdownKeepsPercentSequences()
{
    const QString report = renderMarkdownReport(json(R"({"method": "m%2%4", "samplesAnalyzed": 5,
        "anomalies": [{"tag": "t%2", "value": "v%1", "score": -0.01}]})"));
    QVERIFY(report.contains("m%2%4 detected 1 anomalous sample(s) out of 5 analyzed sample(s). The anomaly"));
    // A score of -0.01 is rated Low, and the missing timestamp leaves the last cell empty.
    QVERIFY(report.contains("| t%2 | v%1 | -0.01 | Low |  |\n"));
}

void TestReportRender::plainTextEmptyAnalysis()
{
    // The empty alert uses its own heading ("REPORT: NO ANOMALY DETECTED"), while a non-empty
    // English alert starts with "ANOMALY ALERT".
    const QString expected = QStringLiteral(
        "QUENDERFALL ANOMALY REPORT: NO ANOMALY DETECTED\n\n"
        "Severity: LOW\n"
        "Status: Monitor\n"
        "Classification: Possible Process Disturbance\n"
        "Detection method: Isolation Forest\n\n"
        "What happened:\nNo abnormal behavior was detected in the analyzed telemetry.\n\n"
        "Time:\nNo anomaly detected\n\n"
        "Summary:\nSamples analyzed: 0\nAnomalies detected: 0\nAffected tags: 0\n\n"
        "Affected signals:\nNone reported\n"
        "Top alerts:\nNone\n"
        "Operational impact:\nNo anomaly was detected, so no operational impact is indicated.\n\n"
        "Recommended next steps:\n"
        "1. No anomaly was detected: no plant alarm or operator action needs checking.\n\n"
        "Decision:\nNo action is needed; keep monitoring.\n\n"
        "Optional:\nView full technical report in Quenderfall.");
    QCOMPARE(renderPlainTextAlert(QJsonObject(), QString()), expected);
    // French is not a supported language, so it must give exactly the English text that an empty
    // language string gives.
    QCOMPARE(renderPlainTextAlert(QJsonObject(), QStringLiteral("French")), expected);
}

// The analysis lists its strongest anomalies only: the alerts give its own totals, overall
// and per tag, and a count of none found says so whatever the language.
void TestReportRender::alertsCountWhatACutListLeftOut()
{
    // Only two anomalies are listed, but the alert must use anomaliesDetected (43) and the per-tag
    // counts in anomaliesByTag (40 and 3), not the list length. Affected tags counts the keys of
    // anomaliesByTag (2).
    const QJsonObject cut = json(R"({"samplesAnalyzed": 900, "anomaliesDetected": 43,
        "anomaliesByTag": {"temp": 40, "flow": 3},
        "anomalies": [{"tag": "temp", "timestamp": "2024-05-01T10:00:00Z", "value": 90, "score": -0.2},
                      {"tag": "flow", "timestamp": "2024-05-01T11:00:00Z", "value": 2, "score": -0.1}]})");
    const QString alert = renderPlainTextAlert(cut, QStringLiteral("English"));
    QVERIFY2(alert.contains("Samples analyzed: 900\nAnomalies detected: 43\nAffected tags: 2\n\n"), qPrintable(alert));
    // Signals are sorted by name, so flow comes before temp. Each range comes from the listed
    // values only, so one value gives "2 to 2".
    QVERIFY2(alert.contains("flow\n  Anomalies: 3\n  Range: 2 to 2\n\ntemp\n  Anomalies: 40\n  Range: 90 to 90\n"),
             qPrintable(alert));
    QVERIFY(alert.contains("What happened:\nIndustrial telemetry showed abnormal behavior that requires review.\n"));
    const QString html = renderHtmlAlert(cut, QStringLiteral("English"));
    QVERIFY(html.contains("<strong>Anomalies detected:</strong> 43</div>"));
    QVERIFY(html.contains("<div style=\"font-weight:700;\">temp</div><div>Anomalies: 40</div>"));

    // With anomaliesDetected at 0 and an empty list, the "nothing found" wording is used in each
    // language. Here the short codes "pt" and "es" select it.
    const QJsonObject clean = json(R"({"samplesAnalyzed": 900, "anomaliesDetected": 0, "anomalies": []})");
    QVERIFY(renderPlainTextAlert(clean, QStringLiteral("pt")).contains(
        "O que aconteceu:\nNenhum comportamento anormal foi detectado na telemetria analisada.\n"));
    QVERIFY(renderPlainTextAlert(clean, QStringLiteral("es")).contains(
        "Que ocurrio:\nNo se detecto comportamiento anormal en la telemetria analizada.\n"));
}

// The list holds only a tag's strongest anomaly; the analysis gives the range over all of
// them, which the alert shows (a tag without one keeps the range of its listed anomalies).
void TestReportRender::alertsTakeRangesOverAllAnomalies()
{
    // anomalyRangesByTag overrides the range of "step" (8.25 to 75.0153728285, though only one
    // value is listed). "flow" has no entry, so its range comes from its listed values 2 and 3.
    // The "bad" entry has a text lowest value and no count.
    const QJsonObject cut = json(R"({"samplesAnalyzed": 900, "anomaliesDetected": 1084,
        "anomaliesByTag": {"step": 1082, "flow": 2},
        "anomalyRangesByTag": {"step": {"lowest": 8.25, "highest": 75.0153728285}, "bad": {"lowest": "x"}},
        "anomalies": [{"tag": "step", "timestamp": "2024-05-01T10:00:00Z", "value": 75.0153728285, "score": -0.2},
                      {"tag": "flow", "timestamp": "2024-05-01T11:00:00Z", "value": 2, "score": -0.1},
                      {"tag": "flow", "timestamp": "2024-05-01T11:01:00Z", "value": 3, "score": -0.1}]})");
    const QString alert = renderPlainTextAlert(cut, QStringLiteral("English"));
    // The highest value keeps all its digits (75.0153728285) rather than being rounded.
    QVERIFY2(alert.contains("flow\n  Anomalies: 2\n  Range: 2 to 3\n\nstep\n  Anomalies: 1082\n  Range: 8.25 to "
                            "75.0153728285\n"),
             qPrintable(alert));
    // A range entry for a tag that has no count and no listed anomaly must not add that tag
    // anywhere in the alert.
    QVERIFY2(!alert.contains("bad"), qPrintable(alert));
}

// Tags the analysis could not score are named with their reason, and a clean analysis with
// such a tag does not read as if everything had been looked at.
void TestReportRender::alertsNameUnanalysedTags()
{
    // Two tags could not be scored, and only one has a reason. No anomaly was found, yet "What
    // happened" must mention them.
    const QJsonObject analysis = json(R"({"samplesAnalyzed": 4320, "anomaliesDetected": 0, "anomalies": [],
        "unscoredTags": ["wild", "new"],
        "unscoredReasons": {"wild": "its values lie too far apart to model"}})");
    const QString alert = renderPlainTextAlert(analysis, QStringLiteral("English"));
    QVERIFY2(alert.contains("What happened:\nNo abnormal behavior was detected in the analyzed telemetry. 2 selected "
                            "tag(s) could not be analyzed; see Tags not analyzed.\n"),
             qPrintable(alert));
    // Unscored tags are sorted (new before wild), counted in the summary, and a missing reason
    // reads "Not given".
    QVERIFY2(alert.contains("Affected tags: 0\nTags not analyzed: 2\n\n"
                            "Tags not analyzed:\n"
                            "new\n  Reason: Not given\n\n"
                            "wild\n  Reason: its values lie too far apart to model\n\n"
                            "Affected signals:\n"),
             qPrintable(alert));
    // The section and its "Reason" label are translated for Portuguese too.
    QVERIFY(renderPlainTextAlert(analysis, QStringLiteral("pt")).contains("Tags nao analisadas:\nnew\n  Motivo: "));
    // Without such tags the layout is the one without them.
    QVERIFY(!renderPlainTextAlert(QJsonObject(), QString()).contains("not analyzed"));
}

void TestReportRender::plainTextTypicalAnalysis()
{
    const QString alert = renderPlainTextAlert(json(kTypical), QStringLiteral("English"));
    // The synchronized timestamp in kTypical gives HIGH, Escalate and the multi-tag
    // classification.
    QVERIFY(alert.contains("Severity: HIGH\nStatus: Escalate\nClassification: Synchronized Multi-Tag Anomaly\n"));
    QVERIFY(alert.contains("What happened:\nMultiple industrial signals showed abnormal behavior at the same "
                           "timestamp.\n\n"));
    // Without anomaliesDetected, the count is the length of the list (4). Affected tags counts
    // temp, a|b and the anomaly-free idle (3).
    QVERIFY(alert.contains("Samples analyzed: 200\nAnomalies detected: 4\nAffected tags: 3\n\n"));
    // The table bar of a tag name becomes a blank in plain text.
    QVERIFY(alert.contains("Affected signals:\n"
                           "a b\n  Anomalies: 1\n  Range: Not available\n\n"
                           "idle\n  Anomalies: 0\n  Range: Not available\n\n"
                           "temp\n  Anomalies: 3\n  Range: 3 to 12.5\n\n"
                           "Top alerts:\n"
                           "1. temp = 12.5\n   Reason: strongest deviation\n   Score: -0.0731\n\n"
                           "2. temp = 3\n   Reason: abnormal low value\n   Score: -0.04\n\n"
                           "3. a b = line1\nline2\n   Reason: statistical deviation\n   Score: -0.03\n\n"
                           "Operational impact:\n"));
    QVERIFY(alert.endsWith("Optional:\nView full technical report in Quenderfall."));

    // A lone anomaly with a null value and no score prints an empty value and a score of 0. It
    // counts once with no range, and being the only one it gets the "strongest deviation" reason.
    const QString null_value = renderPlainTextAlert(json(R"({"anomalies": [{"tag": "x", "value": null}]})"), "");
    QVERIFY(null_value.contains("1. x = \n   Reason: strongest deviation\n   Score: 0\n"));
    QVERIFY(null_value.contains("x\n  Anomalies: 1\n  Range: Not available\n"));
}

void TestReportRender::plainTextLanguages_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    // " PT-BR " is matched after trimming and regardless of case.
    QTest::newRow("pt-br") << " PT-BR " << "ALERTA DE ANOMALIA QUENDERFALL\n\nSeveridade: ALTA\nStatus: Escalar\n";
    // Full language names are accepted too, including accented ones such as "português" and
    // "Español".
    QTest::newRow("portugues") << QStringLiteral("portugu\u00eas") << "Sinais afetados:\n";
    QTest::newRow("pt range") << "pt" << "  Faixa: 3 a 12.5\n";
    QTest::newRow("pt reason") << "pt" << "   Motivo: maior desvio\n";
    // The labels are translated, but the classification stays in English.
    QTest::newRow("es") << "es" << "ALERTA DE ANOMALIA QUENDERFALL\n\nSeveridad: ALTA\nEstado: Escalar\n"
                                   "Clasificacion: Synchronized Multi-Tag Anomaly\nMetodo de deteccion: ";
    QTest::newRow("espanol") << QStringLiteral("Espa\u00f1ol") << "  Rango: No disponible\n";
    QTest::newRow("es decision") << "es" << "Decision:\nEscalar a operaciones o mantenimiento para revision.\n\n"
                                            "Opcional:\nVer el informe tecnico completo en Quenderfall.";
    QTest::newRow("es steps") << "es" << "1. Revise alarmas de planta y acciones del operador en el horario detectado.\n";
    // An unknown language name falls back to English.
    QTest::newRow("fallback") << "Deutsch" << "QUENDERFALL ANOMALY ALERT\n\nSeverity: HIGH\n";
}

// Every row renders kTypical in the row's language and looks for one expected fragment.
void TestReportRender::plainTextLanguages()
{
    QFETCH(QString, language);
    const QString alert = renderPlainTextAlert(json(kTypical), language);
    QFETCH(QString, expected);
    QVERIFY2(alert.contains(expected), qPrintable(alert));
}

void TestReportRender::htmlLanguages_data()
{
    QTest::addColumn<QByteArray>("analysis");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("status");
    const QByteArray high = kTypical;
    // A positive score of 0.1 gives LOW and Monitor. A single score of -0.09 gives MEDIUM and
    // "Review required".
    const QByteArray low = R"({"anomalies": [{"tag": "a", "score": 0.1}]})";
    const QByteArray medium = R"({"anomalies": [{"tag": "a", "score": -0.09}]})";
    // English names of the languages ("Spanish", "Portuguese") select the translations, while
    // French falls back to English.
    QTest::newRow("Spanish high") << high << "Spanish" << "Alerta de Anomalia Quenderfall" << "ALTA" << "Escalar";
    QTest::newRow("Portuguese low") << low << "Portuguese" << "Alerta de Anomalia Quenderfall" << "BAIXA"
                                    << "Monitorar";
    QTest::newRow("French high") << high << "French" << "Quenderfall Anomaly Alert" << "HIGH" << "Escalate";
    QTest::newRow("French medium") << medium << "French" << "Quenderfall Anomaly Alert" << "MEDIUM"
                                   << "Review required";
    QTest::newRow("empty low") << low << "" << "Quenderfall Anomaly Alert" << "LOW" << "Monitor";
}

void TestReportRender::htmlLanguages()
{
    QFETCH(QByteArray, analysis);
    QFETCH(QString, language);
    const QString html = renderHtmlAlert(json(analysis), language);
    QFETCH(QString, title);
    // Title, badge and status are found through the inline style just before each, so changing
    // those styles breaks these checks as well.
    QVERIFY(html.contains(QStringLiteral("margin-bottom:12px;\">%1</div>").arg(title)));
    QFETCH(QString, badge);
    QVERIFY(html.contains(QStringLiteral("font-weight:700;\">%1</span>").arg(badge)));
    QFETCH(QString, status);
    QVERIFY(html.contains(QStringLiteral("color:#52616f;\">%1</span>").arg(status)));
    QVERIFY(html.contains("<strong>Classification:</strong>"));
}

void TestReportRender::htmlEmptyAnalysis()
{
    // The empty document is one line of inline-styled markup, from the doctype to a default
    // Decision.
    const QString html = renderHtmlAlert(QJsonObject(), QString());
    QVERIFY(html.startsWith("<!doctype html><html><body style=\"margin:0;padding:0;background:#f4f6f8;"
                            "color:#17202a;font-family:Arial,sans-serif;\"><div style=\"max-width:720px;"));
    QVERIFY(html.endsWith("<div><strong>Decision:</strong> Monitor and review if the pattern repeats.</div>"
                          "</div></div></body></html>"));
    QVERIFY(html.contains("<strong>Anomalies detected:</strong> 0</div>"));
    QVERIFY(html.contains("<strong>Affected tags:</strong> 0</div>"));
    QVERIFY(html.contains("<div><strong>Time:</strong> Not provided</div></div>"));
    QVERIFY(html.contains("margin-bottom:12px;\">Affected signals</div></div>"));
    QVERIFY(html.contains("margin-bottom:12px;\">Top alerts</div></div>"));
    // Three list items appear even with no anomaly at all.
    QCOMPARE(html.count("<li "), 3);
    // With no data, no newline is written. In the escaping test below, a newline that comes from
    // the data itself stays in the output.
    QVERIFY(!html.contains('\n'));
}

void TestReportRender::htmlTypicalAnalysis()
{
    // "idle" comes only from "tags". Tag s has text values only, so it has no range. Tag t ranges
    // over 2 and 12.5, with its null value skipped. All five listed anomalies count.
    const QString html = renderHtmlAlert(json(R"({"tags": ["idle"], "anomalies": [
        {"tag": "t", "value": 12.5, "score": -0.0731}, {"tag": "t", "value": 2, "score": -0.06},
        {"tag": "s", "value": "on", "score": -0.02}, {"tag": "s", "value": "off", "score": -0.01},
        {"tag": "t", "value": null, "score": 0.2}]})"), QStringLiteral("en"));
    const QString block = QStringLiteral("<div style=\"border-top:1px solid #e6edf3;padding:10px 0;\">");
    QVERIFY(html.contains(block + "<div style=\"font-weight:700;\">idle</div><div>Anomalies: 0</div>"
                                  "<div>Range: Not available</div></div>"));
    QVERIFY(html.contains(block + "<div style=\"font-weight:700;\">s</div><div>Anomalies: 2</div>"
                                  "<div>Range: Not available</div></div>"));
    QVERIFY(html.contains(block + "<div style=\"font-weight:700;\">t</div><div>Anomalies: 3</div>"
                                  "<div>Range: 2 to 12.5</div></div>"));
    QVERIFY(html.contains("<strong>Affected tags:</strong> 3</div>"));
    QVERIFY(html.contains("<strong>Anomalies detected:</strong> 5</div>"));
    // Top alerts are ordered by score and reasons depend on the rank and value: strongest
    // deviation first, abnormal low value for t = 2, and statistical deviation for the text value.
    QVERIFY(html.contains(block + "<div><strong>1. t = 12.5</strong></div><div>Reason: strongest deviation</div>"
                                  "<div>Score: -0.0731</div></div>"));
    QVERIFY(html.contains(block + "<div><strong>2. t = 2</strong></div><div>Reason: abnormal low value</div>"
                                  "<div>Score: -0.06</div></div>"));
    QVERIFY(html.contains(block + "<div><strong>3. s = on</strong></div><div>Reason: statistical deviation</div>"
                                  "<div>Score: -0.02</div></div>"));
    // At most three top alerts are shown, so the fourth-strongest anomaly is left out.
    QVERIFY(!html.contains("<strong>4."));
    QCOMPARE(html.count("<li "), 3);

    // A null value prints as nothing after the equals sign.
    const QString null_value = renderHtmlAlert(json(R"({"anomalies": [{"tag": "x", "value": null}]})"), "en");
    QVERIFY(null_value.contains("<div><strong>1. x = </strong></div>"));
}

void TestReportRender::htmlEscapesHostileData()
{
    // Markup characters arrive in the method, a tag, a value and a timestamp, and each must come
    // out escaped.
    const QString html = renderHtmlAlert(json(R"({
        "method": "<b onmouseover=\"x\">IF</b> & co",
        "tags": ["<img src=x onerror=alert(1)>"],
        "anomalies": [
          {"tag": "<script>alert('x')</script>", "value": "\"><iframe src=//evil>\n&amp;", "score": -0.09,
           "timestamp": "</div><script>t()</script>"},
          {"tag": "a&b %3", "value": 1, "score": -0.01, "timestamp": "x"}
        ]})"), QStringLiteral("es"));
    // Each listed fragment would show that a tag or a double quote from the data got through
    // unescaped.
    for (const char *raw : {"<script", "<img", "<iframe", "<b ", "\"x\""})
        QVERIFY2(!html.contains(QLatin1String(raw)), raw);
    // The characters <, >, & and " become entities, while single quotes stay as they are.
    QVERIFY(html.contains("<strong>Detection method:</strong> &lt;b onmouseover=&quot;x&quot;&gt;IF&lt;/b&gt; "
                          "&amp; co</div>"));
    QVERIFY(html.contains("<div style=\"font-weight:700;\">&lt;script&gt;alert('x')&lt;/script&gt;</div>"));
    QVERIFY(html.contains("<div style=\"font-weight:700;\">&lt;img src=x onerror=alert(1)&gt;</div>"));
    // Data that already holds "&amp;" is escaped again to "&amp;amp;", and the newline in the
    // value is kept.
    QVERIFY(html.contains("<div><strong>1. &lt;script&gt;alert('x')&lt;/script&gt; = "
                          "&quot;&gt;&lt;iframe src=//evil&gt;\n&amp;amp;</strong></div>"));
    // "%3" stays literal and the ampersand is escaped.
    QVERIFY(html.contains("<div><strong>2. a&amp;b %3 = 1</strong></div>"));
    // The time window is built from the raw timestamp strings, both escaped, from the first to the
    // last.
    QVERIFY(html.contains("<div><strong>Time:</strong> &lt;/div&gt;&lt;script&gt;t()&lt;/script&gt; to x</div>"));
    // Markup of the document itself is balanced: every opened div is closed.
    QCOMPARE(html.count("<div"), html.count("</div>"));
}

QTEST_GUILESS_MAIN(TestReportRender)
#include "tst_report_render.moc"
