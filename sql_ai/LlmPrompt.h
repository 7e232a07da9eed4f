// The prompt of the language-model report: the fixed instructions with the report's data
// (the analysis or dataset, the tag context and, with an analysis, the system's own
// renderings of it) filled in as indented JSON, and the user's additional instructions.
// Thread: pure functions without state, callable from any thread.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>

namespace LlmPrompt {

struct Inputs
{
    QString connectionName;
    QVariantMap settings; // "AiReportActiveName", "AiReportPromptExtra", "AiReportLanguage"
    QString contextText; // analysis output (isolation forest on) or dataset text
    QString tagContextText;
    bool isolationForest = false;
    QDateTime now; // UTC
};

// The instruction text with its single "{{DATA_JSON}}" placeholder.
const QString &promptTemplate();
// The JSON object or array the text parses to, else the text itself as a string.
QJsonValue embeddedJson(const QString &text);
QJsonObject buildPromptData(const Inputs &inputs);
QString buildLlmPrompt(const Inputs &inputs);

} // namespace LlmPrompt
