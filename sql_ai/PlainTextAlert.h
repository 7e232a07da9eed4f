// The plain-text executive alert of an isolation-forest run, in English, Spanish or
// Portuguese, computed from the analysis output alone (no language model).
// Thread: pure function without state, callable from any thread.
#pragma once

#include <QJsonObject>
#include <QString>

namespace PlainTextAlert {

QString renderPlainTextAlert(const QJsonObject &analysis, const QString &language);

} // namespace PlainTextAlert
