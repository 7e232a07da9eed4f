// The Markdown technical report of an isolation-forest run: nine numbered sections, always
// English, computed from the analysis output alone (no language model).
// Thread: pure function without state, callable from any thread.
#pragma once

#include <QJsonObject>
#include <QString>

namespace MarkdownReport {

QString renderMarkdownReport(const QJsonObject &analysis);

} // namespace MarkdownReport
