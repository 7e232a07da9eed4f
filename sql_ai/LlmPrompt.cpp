/*
 * Builds the text sent to the language model. promptTemplate holds the fixed instructions, ending
 * in a single data placeholder. buildPromptData gathers the settings, parsed context and tag
 * metadata into a JSON object. When the isolation forest is on and the context parses to a
 * non-empty object, it also adds the deterministic context and the plain-text, HTML and Markdown
 * renderings. buildLlmPrompt writes that object as indented JSON into the placeholder and appends
 * any extra user instructions.
 */
#include "LlmPrompt.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "HtmlAlert.h"
#include "MarkdownReport.h"
#include "PlainTextAlert.h"
#include "ReportAnalysisContext.h"
#include "ReportTexts.h"

namespace LlmPrompt {

// The template is built once, on first call, as a function-local static. Callers get a reference
// and copy it before editing.
const QString &promptTemplate()
{
    // A raw string with a custom delimiter lets the instructions hold quotes, parentheses and line
    // breaks verbatim. The placeholder is the very last text.
    static const QString text = QString::fromUtf8(R"PROMPT(You are an industrial reliability analyst producing anomaly reports for machine and sensor time-series data.

Your output must contain exactly two sections in this order:
1. PLAIN_TEXT_EXECUTIVE_ALERT
2. FULL_TECHNICAL_REPORT

SECTION 1: PLAIN_TEXT_EXECUTIVE_ALERT
Purpose: short decision-maker alert for managers, operators, and maintenance leads.
Audience: non-technical or semi-technical industrial decision makers.
Format: plain text only.
Length: maximum 250 words.

Hard rules for the executive alert:
- Do not use Markdown.
- Do not use headings with #.
- Do not use bullet symbols such as *, -, or •.
- Do not use Markdown tables or pipe characters.
- Do not use bold markers such as **.
- Do not use backticks.
- Do not use emojis.
- Do not use long paragraphs.
- Use short labels and blank lines for spacing.
- Use numbered lists only for Top alerts and Recommended next steps.
- Keep the language simple, direct, and operational.
- Do not explain Isolation Forest in detail.

The executive alert must follow this exact structure:

QUENDERFALL ANOMALY ALERT

Severity: <Low | Medium | High>
Status: <Review required | Monitor | Escalate>
Classification: <classification>
Detection method: <method>

What happened:
<one short sentence explaining the detected abnormal behavior>

Time:
<timestamp or time window>

Summary:
Samples analyzed: <number>
Anomalies detected: <number>
Affected tags: <number>

Affected signals:
<tag name>
  Anomalies: <number>
  Range: <min value> to <max value>

Top alerts:
1. <tag> = <value>
   Reason: <short reason>
   Score: <score>

Recommended next steps:
1. <short action>
2. <short action>
3. <short action>

Decision:
<one short decision recommendation>

SECTION 2: FULL_TECHNICAL_REPORT
Purpose: detailed diagnostic report for engineers and maintenance teams.
Format: Markdown is allowed only in this section.

The full technical report must include:
- Executive summary
- Detection metadata
- Key evidence
- Detected anomalies
- Correlation analysis
- Possible explanations
- Recommended actions
- Confidence and limitations
- Final classification

Technical report rules:
- Clearly separate facts, observations, hypotheses, and recommendations.
- Use cautious language for possible causes.
- Do not claim that a root cause is confirmed.
- Do not invent units if they are not present in the input data.
- Do not invent equipment names.
- Do not mention protocols unless they are present in the input data or context.
- Do not overstate severity beyond what the data supports.

Global safety and accuracy rules:
- Never state a root cause as confirmed.
- The model output is an anomaly detection report, not a forensic diagnosis.
- Use only the provided input data.
- If information is missing, write 'not provided'.
- Prefer 'may indicate', 'could suggest', 'requires review', and 'should be verified'.
- Avoid dramatic words such as violent, catastrophic, severe mechanical shock, or thermodynamic instability unless explicitly present in the input data.

INPUT DATA:
{{DATA_JSON}})PROMPT");
    return text;
}

// Parses the text as JSON. For example, a text of {"a":1} gives an object and [1,2] gives an
// array. Empty text, invalid JSON, or any other parse result falls through and is returned as the
// original string.
QJsonValue embeddedJson(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject())
            return document.object();
        if (document.isArray())
            return document.array();
    }
    return text;
}

QJsonObject buildPromptData(const Inputs &inputs)
{
    // The language setting defaults to "English" when absent and is passed through
    // canonicalReportLanguage. The same value feeds the data fields and every renderer below.
    const QString language = ReportTexts::canonicalReportLanguage(
        inputs.settings.value(QStringLiteral("AiReportLanguage"), QStringLiteral("English")).toString());
    // A blank or whitespace-only report name is left out of the data entirely.
    const QString reportName = inputs.settings.value(QStringLiteral("AiReportActiveName")).toString().trimmed();

    QJsonObject data;
    data.insert(QStringLiteral("protocol"), inputs.connectionName);
    if (!reportName.isEmpty())
        data.insert(QStringLiteral("reportName"), reportName);
    // The timestamp is converted to UTC and written in ISO form with milliseconds.
    data.insert(QStringLiteral("generatedAtUtc"), inputs.now.toUTC().toString(Qt::ISODateWithMs));
    data.insert(QStringLiteral("reportLanguage"), language);
    data.insert(QStringLiteral("outputLanguage"), language);
    // The language is stated three ways: as reportLanguage, as outputLanguage, and as a sentence
    // such as "Write both report sections in English."
    data.insert(QStringLiteral("languageInstruction"), QStringLiteral("Write both report sections in %1.").arg(language));
    data.insert(QStringLiteral("isolationForestEnabled"), inputs.isolationForest);
    data.insert(QStringLiteral("contextMode"),
                inputs.isolationForest ? QStringLiteral("isolation_analysis") : QStringLiteral("raw_dataset"));
    // The context is parsed once and reused. A context that parsed to an array or stayed a string
    // gives an empty object below, so the renderings are skipped.
    const QJsonValue context = embeddedJson(inputs.contextText);
    data.insert(QStringLiteral("context"), context);
    data.insert(QStringLiteral("tagMetadata"), embeddedJson(inputs.tagContextText));

    const QJsonObject analysis = context.toObject();
    if (inputs.isolationForest && !analysis.isEmpty()) {
        data.insert(QStringLiteral("deterministicReportContext"),
                    ReportAnalysisContext::buildDeterministicReportContext(analysis, language));
        data.insert(QStringLiteral("executiveEmailAlertPlainText"),
                    PlainTextAlert::renderPlainTextAlert(analysis, language));
        data.insert(QStringLiteral("executiveEmailAlertHtml"), HtmlAlert::renderHtmlAlert(analysis, language));
        // The Markdown renderer takes only the analysis; unlike the other renderings, it gets no
        // language argument.
        data.insert(QStringLiteral("fullTechnicalReportMarkdown"), MarkdownReport::renderMarkdownReport(analysis));
        data.insert(QStringLiteral("reportTypes"),
                    QJsonArray{QStringLiteral("Plain Text Executive Alert"), QStringLiteral("Full Technical Report")});
    }
    return data;
}

QString buildLlmPrompt(const Inputs &inputs)
{
    // QString::replace does not rescan the text it inserts. A data value that itself contains the
    // placeholder text therefore stays as it is.
    const QString json = QString::fromUtf8(QJsonDocument(buildPromptData(inputs)).toJson(QJsonDocument::Indented));
    QString prompt = promptTemplate();
    prompt.replace(QStringLiteral("{{DATA_JSON}}"), json);
    // Extra instructions come after the data block under their own heading. A blank setting adds
    // nothing.
    const QString extra = inputs.settings.value(QStringLiteral("AiReportPromptExtra")).toString().trimmed();
    if (!extra.isEmpty())
        prompt += QStringLiteral("\n\nADDITIONAL USER INSTRUCTIONS:\n") + extra;
    return prompt;
}

} // namespace LlmPrompt
