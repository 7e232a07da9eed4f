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
#include <functional>
#include <utility>

#include "TestSupport.h"

namespace {

// Every script and the inline reader check run under this one interpreter path; no search of PATH
// is made.
const QString kPython = QStringLiteral("/usr/bin/python3");
// Rows per tag in the small datasets: at one reading a minute, 240 rows cover four hours, and
// tag() and signal() take it as their default length.
constexpr int kRows = 240;

// Row n is stamped n minutes after a fixed UTC midnight, in ISO form with milliseconds and a
// trailing Z; row 90 gives 01:30:00.000 on that day.
QString timeOf(int row)
{
    return QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC).addSecs(60 * row).toString(Qt::ISODateWithMs);
}

// A steady signal: level, a slow swing of 3 noise deviations and Gaussian noise.
QList<double> signal(double level, double noise, quint32 seed)
{
    // A fixed seed makes every run draw the same noise, so the rows expected as anomalous stay the
    // same from run to run.
    QRandomGenerator random(seed);
    QList<double> values;
    for (int i = 0; i < kRows; ++i) {
        // Box–Muller: two uniform draws give one standard normal draw; taking 1 minus the draw
        // keeps the logarithm's argument in (0, 1], so it never sees zero.
        const double gauss = std::sqrt(-2.0 * std::log(1.0 - random.generateDouble()))
                             * std::cos(2.0 * M_PI * random.generateDouble());
        // sin(i / 40) repeats every 2π·40 ≈ 251 rows, so the swing makes about one cycle over the
        // 240 rows, with an amplitude of three noise deviations.
        values.append(level + 3.0 * noise * std::sin(i / 40.0) + noise * gauss);
    }
    return values;
}

// Rows first to last; a row whose value is NaN gets the text "n/a" instead.
QJsonObject tag(const QString &name, const QList<double> &values, int first = 0, int last = kRows)
{
    QJsonArray rows;
    // The end is clamped to the list's length, so the five-value "new_sensor" list gives five
    // rows; first and last let one tag's rows be split over several tag objects.
    for (int i = first; i < std::min<int>(last, values.size()); ++i) {
        // NaN serves only as a marker in the list: such rows carry the text "n/a" in place of a
        // number, to test texts among the numbers.
        const QJsonValue value = std::isnan(values.at(i)) ? QJsonValue("n/a") : QJsonValue(values.at(i));
        rows.append(QJsonObject{{"timestampUtc", timeOf(i)}, {"value", value}});
    }
    // The table takes the tag's name, as in every dataset built here.
    return QJsonObject{{"tag", name}, {"table", name}, {"rows", rows}};
}

// The format parameter lets one row of data write the same tags in compact form.
QByteArray dataset(const QJsonArray &tags, QJsonDocument::JsonFormat format = QJsonDocument::Indented)
{
    return QJsonDocument(QJsonObject{{"protocol", "plant"}, {"tags", tags}}).toJson(format);
}

// Builds the key that the checks also build from each reported anomaly; at("temp", 100) is "temp@"
// followed by timeOf(100).
QString at(const QString &name, int row)
{
    return name + u'@' + timeOf(row);
}

// Three days of one reading a minute as the report cycle's tests store them in their database:
// a level, a daily swing and bounded noise from a hash of the row, plus the fault of the row.
QJsonObject plantTag(const QString &name, double level, double swing, double noise, int key,
                     const std::function<double(int)> &fault)
{
    // 3 × 1440 = 4320 rows, one a minute over three days, stamped like the other datasets.
    QJsonArray rows;
    for (int g = 0; g < 3 * 1440; ++g) {
        // The fractional part of this value lies in [0, 1) and depends only on the row g and the
        // tag's key, so every run gives the same noise and each tag gets its own.
        const double x = std::fabs(std::sin(g * 12.9898 + key * 78.233) * 43758.5453);
        // The swing repeats every 1440 rows (one day). The noise term 2·frac − 1 lies in [−1, 1),
        // so noise stays within ±noise: Pressure, with no swing and noise 0.05, stays within 2.0 ±
        // 0.05 except where its fault subtracts 3.0.
        const double value = level + swing * std::sin(2 * M_PI * (g % 1440) / 1440.0)
                             + noise * (2 * (x - std::floor(x)) - 1) + fault(g);
        rows.append(QJsonObject{{"timestampUtc", timeOf(g)}, {"value", value}});
    }
    return QJsonObject{{"tag", name}, {"table", name}, {"rows", rows}};
}

// A dataset of one tag "t" in the export's layout whose rows are the given JSON texts, each
// written in turn until there are count rows, joined by the separator.
QByteArray rawDataset(const QList<QByteArray> &rows, int count, const QByteArray &separator = ",\n                ")
{
    // The text is written by hand in the export's exact indentation and member order, with rows
    // before table and tag, because the scripts' fast reading depends on that layout.
    QByteArray text = "{\n    \"protocol\": \"plant\",\n    \"tags\": [\n        {\n            \"rows\": [\n"
                      "                ";
    // Row i takes rows[i % size], with every "%i" replaced by i; with three forms, row 4 uses the
    // second form. The separator goes before every row but the first.
    for (int i = 0; i < count; ++i)
        text += (i ? separator : QByteArray()) + QByteArray(rows.at(i % rows.size())).replace("%i", QByteArray::number(i));
    // The closing keeps the export's order: the rows array ends before the "table" and "tag"
    // members.
    return text + "\n            ],\n            \"table\": \"t\",\n            \"tag\": \"t\"\n        }\n    ]\n}\n";
}

// Reads a dataset as the scripts do, in stretches of each given size, whole and as a training
// does (a sample of runs of 16 rows, at most 64 rows), in this process and on three reader
// processes given ranges of two stretches, and with the json module; prints "same" or both
// readings.
const char *const kReadBoth =
    "import json, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import isolation_forest_dataset as d\n"
    "import isolation_forest_readers as r\n"
    "d.SAMPLE_BLOCK = 16\n"
    "def reference(path):\n"
    "    try:\n"
    "        with open(path, encoding=\"utf-8\") as handle:\n"
    "            data = json.load(handle)\n"
    "    except ValueError:\n"
    "        return \"unreadable\"\n"
    "    tags = {}\n"
    "    for entry in data.get(\"tags\", []):\n"
    "        if isinstance(entry, dict) and str(entry.get(\"tag\") or \"\").strip():\n"
    "            rows = entry[\"rows\"] if isinstance(entry.get(\"rows\"), list) else []\n"
    "            tags.setdefault(str(entry[\"tag\"]).strip(), []).extend(\n"
    "                (str(row.get(\"timestampUtc\") or \"\").strip(), d.finite_number(row.get(\"value\")))\n"
    "                for row in rows if isinstance(row, dict) and d.finite_number(row.get(\"value\")) is not None)\n"
    "    return tags\n"
    "def read(path, sample_rows, readers):\n"
    "    try:\n"
    "        tags = {tag: rows for tag, rows in d.dataset_tags(path, not sample_rows, sample_rows, readers)}\n"
    "    except ValueError:\n"
    "        return \"unreadable\", {}\n"
    "    return {tag: (len(rows), list(zip(rows.timestamps(), rows.values.tolist()))) for tag, rows in tags.items()}, \\\n"
    "        {tag: rows.stride for tag, rows in tags.items()}\n"
    "def sampled(tags, strides):\n"
    "    if isinstance(tags, str):\n"
    "        return tags\n"
    "    return {tag: (len(rows), [row for n, row in enumerate(rows) if n // 16 % strides.get(tag, 1) == 0])\n"
    "            for tag, rows in tags.items()}\n"
    "expected = reference(sys.argv[2])\n"
    "for stretch in map(int, sys.argv[3:]):\n"
    "    d.SCAN_BYTES = d.MIN_SCAN_BYTES = stretch\n"
    "    d.READ_BYTES = 4 * stretch\n"
    "    r.RANGE_BYTES = 2 * stretch\n"
    "    for sample_rows in (None, 64):\n"
    "        for readers in (1, 3):\n"
    "            got, strides = read(sys.argv[2], sample_rows, readers)\n"
    "            if got != sampled(expected, strides):\n"
    "                print(f\"read {got!r:.400}\\nexpected {sampled(expected, strides)!r:.400} \"\n"
    "                      f\"({stretch}, {sample_rows}, {readers})\")\n"
    "                sys.exit()\n"
    "print(\"same\")\n";

} // namespace

// Trains and analyses by running the Python scripts as child processes, and reads back their JSON
// output.
class TestAnomalyScripts : public QObject
{
    Q_OBJECT

    // Runs one script with the arguments; the standard error on failure.
    QString run(const QString &script, const QStringList &arguments)
    {
        // Only the script's exit status and standard error are inspected. Its standard output is
        // never read.
        QProcess process;
        process.start(kPython, QStringList{TestSupport::sourceDir() + "/scripts/ai_report/" + script} + arguments);
        // Timing out after 120 s, crashing and exiting non-zero all count as failure. Success
        // returns an empty string, so callers test isEmpty().
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("%1 failed: %2").arg(script, QString::fromUtf8(process.readAllStandardError()));
        return QString();
    }

    // Trains on the dataset and analyses it, as a report cycle does: the analysis output, or
    // an empty object and what failed.
    QJsonObject trainAndAnalyse(const QByteArray &data, QString *failure)
    {
        // The directory and everything in it are removed when this method returns, after the
        // output has been read.
        QTemporaryDir dir;
        const QString input = dir.filePath("dataset.json");
        QFile file(input);
        // A short write counts as failure too, since a truncated dataset would train on other
        // data.
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
            *failure = QStringLiteral("the dataset could not be written");
            return QJsonObject();
        }
        file.close();
        const QString model = dir.filePath("model.joblib");
        const QString output = dir.filePath("analysis.json");
        *failure = run("isolation_forest_train.py", {"--input", input, "--model", model});
        // The analysis runs only if training succeeded; otherwise the training's error is kept.
        if (failure->isEmpty())
            *failure = run("isolation_forest_analyze.py", {"--input", input, "--model", model, "--output", output});
        QFile result(output);
        // If the scripts succeed but leave no output file, an empty object comes back with no
        // failure text, and the later checks then find no anomalies.
        if (!failure->isEmpty() || !result.open(QIODevice::ReadOnly))
            return QJsonObject();
        // Output that does not parse as a JSON object also gives an empty object.
        return QJsonDocument::fromJson(result.readAll()).object();
    }

private slots:
    // Each row pairs a dataset with the exact anomalies expected, whether their order is checked,
    // and the tags that must be left unscored.
    void reportsOnlyWhatIsFarOutsideNormal_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("expected"); // tag@timestamp, strongest first
        QTest::addColumn<bool>("ordered");         // false: the order of equally far readings is free
        QTest::addColumn<QStringList>("unscored");

        // Different seeds give the two tags independent noise.
        const QList<double> flow = signal(40.0, 0.2, 1);
        const QList<double> temp = signal(80.0, 0.5, 2);
        // With no fault in either tag, nothing may be reported.
        QTest::newRow("clean") << dataset({tag("flow", flow), tag("temp", temp)}) << QStringList() << true
                               << QStringList();

        QList<double> spiked_flow = flow;
        // The flow spike lies 25 noise deviations below its level and the temp spike 80 above, so
        // temp's is expected first as the stronger one.
        spiked_flow[150] -= 25 * 0.2;
        QList<double> spiked_temp = temp;
        spiked_temp[100] += 80 * 0.5;
        QTest::newRow("one spike per tag, the larger first")
            << dataset({tag("flow", spiked_flow), tag("temp", spiked_temp)})
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();

        // The last 12 temp rows are raised by 30 deviations. Their distances from normal are about
        // equal, so only the set of rows is compared, not their order.
        QList<double> stepped = temp;
        QStringList step_rows;
        for (int i = kRows - 12; i < kRows; ++i) {
            stepped[i] += 30 * 0.5;
            step_rows.append(at("temp", i));
        }
        QTest::newRow("a step at the end") << dataset({tag("flow", flow), tag("temp", stepped)}) << step_rows << false
                                           << QStringList();

        // Rows 120 to 159 hold row 119's value, which lies inside the normal band, so a flat
        // stretch alone is not expected to be reported.
        QList<double> stuck = temp;
        for (int i = 120; i < 160; ++i)
            stuck[i] = stuck[119];
        QTest::newRow("a value stuck inside its band")
            << dataset({tag("flow", flow), tag("temp", stuck)}) << QStringList() << true << QStringList();

        // The draw is about 30% 1.0 and the rest 0.0, a two-valued tag. It is expected to be
        // neither reported nor unscored.
        QList<double> state;
        QRandomGenerator random(7);
        for (int i = 0; i < kRows; ++i)
            state.append(random.bounded(10) < 3 ? 1.0 : 0.0);
        QTest::newRow("a state tag") << dataset({tag("flow", flow), tag("pump_running", state)}) << QStringList()
                                     << true << QStringList();

        // Values that are only text cannot be scored: "valve" must show up under unscored tags
        // while flow's spike is still found.
        QJsonArray text_rows;
        for (int i = 0; i < kRows; ++i)
            text_rows.append(QJsonObject{{"timestampUtc", timeOf(i)}, {"value", i % 2 ? "OPEN" : "CLOSED"}});
        QTest::newRow("text-only tag")
            << dataset({tag("flow", spiked_flow), QJsonObject{{"tag", "valve"}, {"table", "valve"}, {"rows", text_rows}}})
            << QStringList{at("flow", 150)} << true << QStringList{"valve"};

        // Five samples are too few to train on. The tag is unscored even though it contains an
        // outlier at 9.0.
        QTest::newRow("too few samples")
            << dataset({tag("flow", spiked_flow), tag("new_sensor", {1.0, 1.1, 9.0, 1.05, 0.95})})
            << QStringList{at("flow", 150)} << true << QStringList{"new_sensor"};

        // Values at both ends of a double cannot be modelled; the tag is left out with its
        // reason and the others are trained.
        QList<double> stuck_high = temp;
        // From row 20 on, temp is held at 1e308, near the largest double.
        for (int i = 20; i < kRows; ++i)
            stuck_high[i] = 1e308;
        QList<double> half_and_half;
        QList<double> alternating;
        for (int i = 0; i < kRows; ++i) {
            // The first half of the rows at +1e308 and the second half at −1e308; alternating
            // flips the sign on each row.
            half_and_half.append(i < kRows / 2 ? 1e308 : -1e308);
            alternating.append(i % 2 ? 1e308 : -1e308);
        }
        // In each case flow's spike must still be found, and "extreme" must be unscored with a
        // reason.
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
        // Every line end in the whole text becomes CR LF, inside rows as well as between them.
        QTest::newRow("CR LF line ends")
            << dataset({tag("flow", spiked_flow), tag("temp", spiked_temp)}).replace("\n", "\r\n")
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();
        // Flow's rows 0–99 and 100–239 sit in two objects with temp between them. The result must
        // match that of a single flow object.
        QTest::newRow("a tag in two objects")
            << dataset({tag("flow", spiked_flow, 0, 100), tag("temp", spiked_temp), tag("flow", spiked_flow, 100)})
            << QStringList{at("temp", 100), at("flow", 150)} << true << QStringList();
        QList<double> gappy_flow = spiked_flow;
        // Rows 7, 38, 69, … every 31st row become "n/a". Row 150 lies between 131 and 162, so the
        // spike keeps its number.
        for (int i = 7; i < kRows; i += 31)
            gappy_flow[i] = std::nan("");
        // Only the flow spike is expected: text rows are passed over, not reported.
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

        QString failure;
        const QJsonObject analysis = trainAndAnalyse(data, &failure);
        // A failing script stops the row here, with its standard error shown as the difference.
        QCOMPARE(failure, QString());

        QStringList reported;
        // The bar starts far below any score. Each score must be negative and no lower than the
        // one before, so the most negative (strongest) reading comes first.
        double previous = -1e300;
        QJsonObject counted;
        for (const QJsonValue entry : analysis.value("anomalies").toArray()) {
            const QJsonObject anomaly = entry.toObject();
            reported.append(anomaly.value("tag").toString() + u'@' + anomaly.value("timestamp").toString());
            const double score = anomaly.value("score").toDouble();
            QVERIFY2(score < 0 && score >= previous, qPrintable(reported.last()));
            previous = score;
            // Severity is derived from the score: at or below −0.05 is Critical, at or below −0.02
            // Moderate, else Low; −0.03 gives Moderate.
            const QString severity = score <= -0.05 ? "Critical" : score <= -0.02 ? "Moderate" : "Low";
            QCOMPARE(anomaly.value("severity").toString(), severity);
            // Counts the listed anomalies per tag, to compare with the reported per-tag totals.
            counted[anomaly.value("tag").toString()] = counted.value(anomaly.value("tag").toString()).toInt() + 1;
        }
        // For rows whose order is free, both lists are sorted before they are compared.
        if (!ordered) {
            reported.sort();
            expected.sort();
        }
        QCOMPARE(reported, expected);
        // The reported total must equal the number of expected readings.
        QCOMPARE(analysis.value("anomaliesDetected").toInt(), expected.size());
        QCOMPARE(analysis.value("anomaliesByTag").toObject(), counted);
        QStringList unscored_tags;
        for (const QJsonValue name : analysis.value("unscoredTags").toArray()) {
            unscored_tags.append(name.toString());
            // Every unscored tag must carry a non-empty reason under its name.
            QVERIFY2(!analysis.value("unscoredReasons").toObject().value(name.toString()).toString().isEmpty(),
                     qPrintable(name.toString()));
        }
        // Unscored tags are compared in the order the analysis gives them.
        QCOMPARE(unscored_tags, unscored);
    }

    // The scripts read many rows at a time where the export's form lets them and every other
    // row one at a time; either way a dataset reads as the json module reads it, with stretches
    // cut anywhere (every 256 bytes, and as a whole).
    void readsDatasetsAsJsonDoes_data()
    {
        QTest::addColumn<QByteArray>("data");
        // Both the minutes field and the value take the row number: row 12 gives "00:12.000Z" and
        // 112.25.
        const QByteArray plain = R"({"timestampUtc": "2026-03-01T00:%i.000Z", "value": 1%i.25})";
        // The export's own row layout; its value is the row number plus 0.5, so row 3 holds 3.5.
        const QByteArray exported = R"({
                    "timestampUtc": "2026-03-01T08:15:00.000Z",
                    "value": %i.5
                })";
        // 300 rows of the export's form only.
        QTest::newRow("the export's layout") << rawDataset({exported}, 300);
        QTest::newRow("texts of other forms and lengths")
            << rawDataset({exported, plain, R"({"timestampUtc": "2026-03-01 08:15:00", "value": 2})",
                           R"({"timestampUtc": "", "value": 3})", R"({"timestampUtc": " x ", "value": 4})"},
                          300);
        QTest::newRow("texts with escapes, braces and other characters")
            << rawDataset({exported, "{\"timestampUtc\": \"a\\\"b\", \"value\": 1}",
                           "{\"timestampUtc\": \"\\u00e9\\\\\", \"value\": 2}",
                           "{\"timestampUtc\": \"}{][,:\", \"value\": 3}",
                           "{\"timestampUtc\": \"\xc3\xa9t\xc3\xa9\", \"value\": 4}",
                           "{\"timestampUtc\": \"a\\u0001\", \"value\": 5}"},
                          300);
        // The reference keeps only rows for which d.finite_number gives a number. Out-of-range,
        // NaN, infinite, very long and subnormal numbers check that both reading paths keep and
        // drop the same rows.
        QTest::newRow("numbers of every form")
            << rawDataset({exported, R"({"timestampUtc": "t", "value": -0})", R"({"timestampUtc": "t", "value": 1E+5})",
                           R"({"timestampUtc": "t", "value": 0.5e-3})", R"({"timestampUtc": "t", "value": 1e400})",
                           R"({"timestampUtc": "t", "value": -1e400})", R"({"timestampUtc": "t", "value": NaN})",
                           R"({"timestampUtc": "t", "value": -Infinity})",
                           R"({"timestampUtc": "t", "value": 123456789012345678901234567890123456789012})",
                           R"({"timestampUtc": "t", "value": 1797693134862315700000000000000000000000000000000000)"
                           R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
                           R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
                           R"(000000000000000000000000000000000000000000000000000000000000000000000000000000000000000)"
                           R"(0000000000000000})",
                           R"({"timestampUtc": "t", "value": 0.30000000000000004})",
                           R"({"timestampUtc": "t", "value": 5e-324})"},
                          300);
        // Strings, null, booleans, arrays and objects as values must be dropped exactly as the
        // reference drops them.
        QTest::newRow("values that are no numbers")
            << rawDataset({exported, R"({"timestampUtc": "t", "value": "12"})", R"({"timestampUtc": "t", "value": null})",
                           R"({"timestampUtc": "t", "value": true})", R"({"timestampUtc": "t", "value": [1]})",
                           R"({"timestampUtc": "t", "value": {"a": 1}})"},
                          300);
        // The last form repeats a key, and json.load keeps the last one, so the fast reading must
        // too.
        QTest::newRow("rows of other shapes")
            << rawDataset({exported, R"({"value": 1, "timestampUtc": "t"})", R"({"timestampUtc": "t", "value": 2, "x": 1})",
                           R"({"value": 3})", R"({"timestampUtc": "t"})", "{}", "7", "\"row\"", "[]",
                           R"({"timestampUtc": "t", "timestampUtc": "u", "value": 4})"},
                          300);
        // Rows without the export's spacing, joined by CR LF and a blank, cannot take the export's
        // fast path.
        QTest::newRow("white space of every kind")
            << rawDataset({"{\"timestampUtc\":\"t%i\",\"value\":%i}", "{ \"timestampUtc\" :\t\"t\"\r\n, \"value\" : 5 }",
                           "{\n\"timestampUtc\": \"t\",\n\"value\": 6\n}"},
                          300, ",\r\n ");
        QTest::newRow("separators of other white space")
            << rawDataset({exported, exported, plain}, 300, " ,\t");
        // The first object has "rows" twice, so json keeps only the second. The tag " a " strips
        // to "a" and adds to it, while the empty tag name and the bare 5 are skipped by the
        // reference.
        QTest::newRow("a tag in two objects, rows given twice")
            << QByteArray(R"({"tags": [{"tag": "a", "rows": [{"timestampUtc": "t", "value": 1}], "rows": [)"
                          R"({"timestampUtc": "u", "value": 2}, {"timestampUtc": "v", "value": 3}]}, )"
                          R"({"rows": [{"timestampUtc": "w", "value": 4}], "tag": " a "}, {"tag": "", "rows": []}, 5]})");
        // One row as long as the export's whose bytes differ at one place: the last of a stretch
        // of 256 bytes, and outside the sample of a training.
        const auto amid = [&](const QByteArray &row) {
            // Row 113 is replaced; the comment above places the difference at the last byte of a
            // 256-byte stretch and outside a training's sample.
            QList<QByteArray> rows(300, exported);
            rows[113] = row;
            return rawDataset(rows, 300);
        };
        // Each replacement keeps the row's byte length, so only its content differs from the
        // export's form.
        QTest::newRow("another member as long as the time's")
            << amid(QByteArray(exported).replace("timestampUtc", "timestampUtX"));
        QTest::newRow("another member as long as the value's") << amid(QByteArray(exported).replace("value", "valuE"));
        QTest::newRow("an escaped quote in a text as long")
            << amid(QByteArray(exported).replace("08:15:00.000Z", "08:15:00.0\\\"Z"));
        QTest::newRow("a raw tab in a text as long")
            << amid(QByteArray(exported).replace("08:15:00.000Z", "08:15:00.00\tZ"));
        // The first comma between rows after the text's midpoint becomes a space, so the file no
        // longer parses. Both readings must then report "unreadable".
        QByteArray uncommaed = rawDataset({exported}, 300);
        uncommaed.replace(uncommaed.indexOf(",\n                {", uncommaed.size() / 2), 1, " ");
        QTest::newRow("rows without a comma between them") << uncommaed;
        // Forms a JSON number may not take, each placed in row 113.
        for (const char *number : {"+1", ".5", "-.5", "1.2.3", "1-2", "1e5e5", "0x10"})
            QTest::newRow(qPrintable(QStringLiteral("the number %1").arg(number)))
                << amid(QByteArray(exported).replace("%i.5", number));
        QTest::newRow("a character before a closing brace")
            << amid(QByteArray(exported).replace("\n                }", "\n               x}"));
        // The length 3 keeps the NUL byte after "12" in the row.
        QTest::newRow("a NUL after a number") << amid(QByteArray(exported).replace("%i.5", QByteArray("12\0", 3)));
        // Python's float() accepts underscores in digits while JSON does not, so a reader that
        // converts with float() alone would differ here.
        QTest::newRow("a number that Python reads but JSON does not")
            << rawDataset({exported, R"({"timestampUtc": "t", "value": 1_000})"}, 300);
        // The json module rejects a raw tab inside a string by default, so the whole file reads as
        // unreadable.
        QTest::newRow("a control character in a text")
            << rawDataset({exported, "{\"timestampUtc\": \"a\tb\", \"value\": 1}"}, 300);
        // Dropping the last 40 bytes cuts off the closing brackets and the end of the last row.
        QTest::newRow("a row cut short") << rawDataset({exported}, 300).chopped(40);
    }
    void readsDatasetsAsJsonDoes()
    {
        QFETCH(QByteArray, data);
        QTemporaryDir dir;
        QFile file(dir.filePath("dataset.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
        file.close();
        QProcess process;
        // The arguments are the scripts' directory, the dataset, and the stretch sizes 256 and
        // 1048576; the second takes the small files whole.
        process.start(kPython, {"-c", kReadBoth, TestSupport::sourceDir() + "/scripts/ai_report", file.fileName(), "256",
                                "1048576"});
        QVERIFY(process.waitForFinished(120000));
        // Standard error is appended so that a Python exception appears in the mismatch, not just
        // a missing "same".
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).trimmed(),
                 QString("same"));
    }

    // The report cycle's plant: a step of 180 readings and a spike on "Temp", a step of 180 on
    // "Pressure". Exactly the faulty readings are reported, the spike first; the clean plant
    // gives nothing.
    void plantFaultsAreFoundWhole_data()
    {
        QTest::addColumn<bool>("faulty");
        QTest::addColumn<QJsonObject>("counts");
        // Temp's 181 is its 180-reading step plus its one spike.
        QTest::newRow("faulty") << true << QJsonObject{{"Pressure", 180}, {"Temp", 181}};
        QTest::newRow("clean") << false << QJsonObject();
    }
    void plantFaultsAreFoundWhole()
    {
        QFETCH(bool, faulty);
        QFETCH(QJsonObject, counts);
        // Pressure drops 3.0 for minutes 1000 to 1179.
        const auto pressureFault = [faulty](int g) { return faulty && g >= 1000 && g < 1180 ? -3.0 : 0.0; };
        // Temp rises 15 for minutes 2000 to 2179 and 40 at minute 3000.
        const auto tempFault = [faulty](int g) {
            return !faulty ? 0.0 : g >= 2000 && g < 2180 ? 15.0 : g == 3000 ? 40.0 : 0.0;
        };
        QString failure;
        // Keys 2 and 1 give the two tags different noise.
        const QJsonObject analysis = trainAndAnalyse(dataset({plantTag("Pressure", 2.0, 0.0, 0.05, 2, pressureFault),
                                                              plantTag("Temp", 70.0, 1.0, 0.5, 1, tempFault)}),
                                                     &failure);
        QCOMPARE(failure, QString());
        QCOMPARE(analysis.value("anomaliesByTag").toObject(), counts);
        const QJsonArray listed = analysis.value("anomalies").toArray();
        // The list holds at most 200 entries: the faulty plant's 361 give 200, the clean one 0.
        QCOMPARE(listed.size(), std::min(200, int(counts.value("Pressure").toInt() + counts.value("Temp").toInt())));
        for (const QJsonValue entry : listed) {
            const QJsonObject anomaly = entry.toObject();
            // secsTo from a reading back to the start is negative, and dividing by −60 gives the
            // row: a reading at 00:05 gives −300 / −60 = 5.
            const int g = QDateTime::fromString(anomaly.value("timestamp").toString(), Qt::ISODateWithMs)
                              .secsTo(QDateTime::fromString(timeOf(0), Qt::ISODateWithMs)) / -60;
            const bool temp = anomaly.value("tag").toString() == "Temp";
            // Every listed reading must fall inside a fault of its tag.
            QVERIFY2((temp ? tempFault(g) : pressureFault(g)) != 0.0, qPrintable(anomaly.value("timestamp").toString()));
        }
        // The 40-degree spike at minute 3000 is the strongest reading and must come first.
        if (faulty)
            QCOMPARE(listed.first().toObject().value("timestamp").toString(), timeOf(3000));
    }

    // A tag larger than the scripts hold (made so here by a sample of 16384 rows in runs of
    // 128, and pieces of 4096 rows) is trained on its sample and scored piece by piece: a week
    // at one value per 10 s with a daily swing, a spike and a step of 1000 readings gives what
    // the whole tag gives, and the same model and analysis whether its rows are read in this
    // process or in ranges of 64 KiB on several and its pieces scored on one thread or several.
    void largeTagIsScoredInPieces()
    {
        // 60000 rows, one every 10 s, cover just under seven days.
        constexpr int kLargeRows = 60000;
        QRandomGenerator random(7);
        const QDateTime start(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
        QByteArray data = R"({"protocol": "plant", "tags": [{"tag": "level", "table": "level", "rows": [)";
        for (int i = 0; i < kLargeRows; ++i) {
            // 8640 rows at 10 s make one day per swing; the noise is uniform in [0, 0.2).
            double value = 20.0 + std::sin(2.0 * M_PI * i / 8640.0) + 0.2 * random.generateDouble();
            // The spike is at row 20000, and the step covers rows 30000 to 30999.
            if (i == kLargeRows / 3)
                value += 25.0;
            if (i >= kLargeRows / 2 && i < kLargeRows / 2 + 1000)
                value += 8.0;
            // Every row but the first is preceded by a comma. Seventeen significant digits let
            // each double read back exactly.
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
        // The wrapper sets the dataset, common and readers modules' sizes before the script runs
        // as __main__, and shifts sys.argv so the script sees its own path first.
        wrapper.write("import runpy, sys\nsys.path.insert(0, sys.argv[1])\nimport isolation_forest_dataset as d\n"
                      "import isolation_forest_common as c\nd.SAMPLE_ROWS = c.TRAIN_ROWS = 1 << 14\n"
                      "d.SAMPLE_BLOCK = 1 << 7\nd.SPILL_ROWS = 1 << 12\nimport isolation_forest_readers as r\n"
                      "r.RANGE_BYTES = 1 << 16\nscript = sys.argv[2]\n"
                      "sys.argv = sys.argv[2:]\nrunpy.run_path(script, run_name='__main__')\n");
        wrapper.close();
        const QString scripts = TestSupport::sourceDir() + "/scripts/ai_report/";
        const auto analyse = [&](const QString &kind) -> QJsonObject {
            const QString model = dir.filePath(kind + ".joblib");
            const QString output = dir.filePath(kind + ".json");
            // "one thread" uses one reader process and one thread; the other runs use four of
            // each.
            const QString processes = kind == "one thread" ? "1" : "4";
            for (const QStringList &step :
                 {QStringList{"isolation_forest_train.py", "--input", file.fileName(), "--model", model, "--readers",
                              processes},
                  QStringList{"isolation_forest_analyze.py", "--input", file.fileName(), "--model", model, "--output",
                              output, "--threads", processes, "--readers", processes}}) {
                QProcess process;
                QStringList arguments{scripts + step.first()};
                // "whole" runs the scripts directly at their own sizes, so this small tag fits in
                // one piece. The other runs go through the wrapper.
                if (kind != "whole")
                    arguments = QStringList{wrapper.fileName(), scripts, scripts + step.first()};
                process.start(kPython, arguments + step.mid(1));
                // A failing step is only logged. An analysis left empty then fails the check
                // below.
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
        // Only the wrapped run may be marked as scored in pieces.
        QVERIFY(!whole.value("tagSummaries").toArray().at(0).toObject().contains("scoredInPieces"));
        QVERIFY(pieces.value("tagSummaries").toArray().at(0).toObject().value("scoredInPieces").toBool());
        // Scoring in pieces must still cover every row.
        QCOMPARE(pieces.value("samplesAnalyzed").toInt(), kLargeRows);
        // 1001 is the 1000-reading step plus the spike.
        QCOMPARE(whole.value("anomaliesByTag").toObject().value("level").toInt(), 1001);
        QCOMPARE(pieces.value("anomaliesByTag"), whole.value("anomaliesByTag"));
        QCOMPARE(pieces.value("anomalyRangesByTag"), whole.value("anomalyRangesByTag"));
        const QJsonObject strongest = pieces.value("anomalies").toArray().at(0).toObject();
        // The strongest anomaly is the spike, at 10 s × 20000 after the start.
        QCOMPARE(strongest.value("timestamp").toString(), start.addSecs(10LL * (kLargeRows / 3)).toString(Qt::ISODateWithMs));
        // The list is capped at 200 entries even though 1001 readings are anomalous.
        QCOMPARE(pieces.value("anomalies").toArray().size(), 200);
        QJsonObject oneThread = analyse("one thread");
        // The run times differ between runs, so they are copied from the four-thread result before
        // the whole objects are compared.
        QVERIFY(oneThread.contains("generatedAtUtc"));
        oneThread.insert("generatedAtUtc", pieces.value("generatedAtUtc"));
        oneThread.insert("modelTrainedAtUtc", pieces.value("modelTrainedAtUtc"));
        QCOMPARE(oneThread, pieces);
    }
};

// The test runs without a GUI event loop, though QProcess and the timers still need the core one.
QTEST_GUILESS_MAIN(TestAnomalyScripts)
#include "tst_anomaly_scripts.moc"
