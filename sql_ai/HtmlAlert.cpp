/*
 * Renders the HTML executive alert for one isolation-forest analysis.
 * ReportAnalysisContext::buildAlertInputs turns the analysis and requested language into the
 * context object, per-tag ranges and anomaly counts, affected tags, classification and severity.
 * The page is built in order: a heading card with a severity badge and action label, a summary
 * card, one block per affected tag, one block per top anomaly, and a closing card with impact,
 * next steps and decision. Localized wording comes from ReportTexts, and number formatting from
 * ReportValueText and ReportContentHelpers.
 */
#include "HtmlAlert.h"

#include "ReportAnalysisContext.h"
#include "ReportContentHelpers.h"
#include "ReportTexts.h"
#include "ReportValueText.h"

#include <QJsonArray>

namespace HtmlAlert {

namespace {

// Ampersand, less-than, greater-than and double quote become entities.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// Opening tag shared by the summary, signals and top-alerts cards; each one ends with a plain
// closing div. The last card repeats this style without the bottom margin.
const QLatin1String kCardOpen(
    "<div style=\"background:#ffffff;border:1px solid #d9e2ec;border-radius:8px;padding:18px;margin-bottom:16px;\">");
// Each tag or anomaly block is separated from the one above by a thin top rule.
const QLatin1String kBlockOpen("<div style=\"border-top:1px solid #e6edf3;padding:10px 0;\">");

} // namespace

// Each opening div here must be matched by a closing div further down. The final closing string
// shuts both the last card and the outer 720-pixel wrapper.
QString renderHtmlAlert(const QJsonObject &analysis, const QString &language_argument)
{
    using ReportContentHelpers::formatReportNumber;
    // The tags not analysed are named in the mailed plain-text alert.
    [[maybe_unused]] const auto [language, context, ranges, affected, counts, classification, severity, unanalysed] =
        ReportAnalysisContext::buildAlertInputs(analysis, language_argument);
    // Reads a context member as a string and escapes it. A missing or non-string member yields an
    // empty string, so its label is printed with nothing after it.
    const auto text = [&context](const char *key) { return esc(context.value(QLatin1String(key)).toString()); };

    QString html;
    html += QLatin1String("<!doctype html><html><body style=\"margin:0;padding:0;background:#f4f6f8;color:#17202a;"
                          "font-family:Arial,sans-serif;\">");
    html += QLatin1String("<div style=\"max-width:720px;margin:0 auto;padding:24px;\">");
    html += QLatin1String("<div style=\"background:#ffffff;border:1px solid #d9e2ec;border-radius:8px;padding:20px;"
                          "margin-bottom:16px;\">");
    // The page title goes through pickLocalized, so the heading follows the report language.
    html += QStringLiteral("<div style=\"font-size:22px;font-weight:700;margin-bottom:12px;\">%1</div>")
                .arg(esc(ReportTexts::pickLocalized(language, QStringLiteral("Quenderfall Anomaly Alert"),
                                                    QStringLiteral("Alerta de Anomalia Quenderfall"),
                                                    QStringLiteral("Alerta de Anomalia Quenderfall"))));
    // The severity label is shown upper-cased inside a red badge, with the localized action label
    // beside it.
    html += QStringLiteral("<span style=\"display:inline-block;background:#b42318;color:#ffffff;border-radius:4px;"
                           "padding:6px 10px;font-size:13px;font-weight:700;\">%1</span>")
                .arg(esc(ReportTexts::localizedSeverityLabel(severity, language).toUpper()));
    html += QStringLiteral("<span style=\"display:inline-block;margin-left:8px;color:#52616f;\">%1</span>")
                .arg(esc(ReportTexts::localizedActionLabel(severity, language)));
    html += QLatin1String("</div>");

    html += kCardOpen;
    html += QStringLiteral("<div style=\"margin-bottom:8px;\"><strong>Classification:</strong> %1</div>")
                .arg(esc(classification));
    // The anomaly total comes from the context's "totalAnomalies" member. The affected-tag figure
    // is the number of entries in the affected list.
    html += QStringLiteral("<div style=\"margin-bottom:8px;\"><strong>Anomalies detected:</strong> %1</div>")
                .arg(ReportValueText::wholeNumber(context.value(QLatin1String("totalAnomalies"))));
    html += QStringLiteral("<div style=\"margin-bottom:8px;\"><strong>Affected tags:</strong> %1</div>")
                .arg(affected.size());
    html += QStringLiteral("<div style=\"margin-bottom:8px;\"><strong>Detection method:</strong> %1</div>")
                .arg(text("method"));
    html += QStringLiteral("<div><strong>Time:</strong> %1</div>").arg(text("timestampWindow"));
    html += QLatin1String("</div>");

    html += kCardOpen;
    html += QLatin1String("<div style=\"font-size:16px;font-weight:700;margin-bottom:12px;\">Affected signals</div>");
    // Affected tags are listed in the order buildAlertInputs returns them. Anomaly counts and
    // ranges are looked up by tag name.
    for (const QString &tag : affected) {
        const ReportContentHelpers::TagValueStats range = ranges.value(tag);
        // With a value, the range reads "min to max", both formatted by formatReportNumber.
        // Without one, it reads "Not available".
        const QString range_text = range.hasValue ? QStringLiteral("%1 to %2").arg(formatReportNumber(range.min),
                                                                                   formatReportNumber(range.max))
                                                  : QStringLiteral("Not available");
        html += kBlockOpen;
        html += QStringLiteral("<div style=\"font-weight:700;\">%1</div>").arg(esc(tag));
        html += QStringLiteral("<div>Anomalies: %1</div>").arg(counts.value(tag));
        html += QStringLiteral("<div>Range: %1</div>").arg(esc(range_text));
        html += QLatin1String("</div>");
    }
    html += QLatin1String("</div>");

    html += kCardOpen;
    html += QLatin1String("<div style=\"font-size:16px;font-weight:700;margin-bottom:12px;\">Top alerts</div>");
    // A missing "topAnomalies" member gives an empty array, so the card shows only its heading.
    const QJsonArray top = context.value(QLatin1String("topAnomalies")).toArray();
    for (int i = 0; i < top.size(); ++i) {
        const QJsonObject anomaly = top.at(i).toObject();
        html += kBlockOpen;
        // Ranks are 1-based: the first array element prints as "1. tag = value".
        html += QStringLiteral("<div><strong>%1. %2 = %3</strong></div>")
                    .arg(QString::number(i + 1), esc(anomaly.value(QLatin1String("tag")).toString()),
                         esc(ReportValueText::valueText(anomaly.value(QLatin1String("value")))));
        // deviationLabel also takes the anomaly's position and the tag ranges to build its reason
        // text.
        html += QStringLiteral("<div>Reason: %1</div>")
                    .arg(esc(ReportTexts::deviationLabel(anomaly, ranges, i, language)));
        html += QStringLiteral("<div>Score: %1</div>")
                    .arg(esc(ReportValueText::scoreText(anomaly.value(QLatin1String("score")))));
        html += QLatin1String("</div>");
    }
    html += QLatin1String("</div>");

    html += QLatin1String("<div style=\"background:#ffffff;border:1px solid #d9e2ec;border-radius:8px;padding:18px;\">");
    html += QStringLiteral("<div style=\"margin-bottom:12px;\"><strong>Operational impact:</strong> %1</div>")
                .arg(esc(ReportTexts::localizedClassificationMeaning(classification, language)));
    html += QLatin1String("<div style=\"font-weight:700;margin-bottom:8px;\">Recommended next steps</div>"
                          "<ol style=\"margin-top:0;padding-left:22px;\">");
    // One list item per localized next step, in the order ReportTexts gives them.
    for (const QString &step : ReportTexts::localizedNextSteps(language))
        html += QStringLiteral("<li style=\"margin-bottom:6px;\">%1</li>").arg(esc(step));
    html += QLatin1String("</ol>");
    html += QStringLiteral("<div><strong>Decision:</strong> %1</div>")
                .arg(esc(ReportTexts::localizedRecommendedAction(severity, language)));
    // Closes the final card, the outer wrapper, the body and the document.
    html += QLatin1String("</div></div></body></html>");
    return html;
}

} // namespace HtmlAlert
