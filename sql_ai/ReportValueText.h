// Texts of report values shared by the renderers.
// Thread: pure functions without state, callable from any thread.
#pragma once

#include <QJsonValue>
#include <QString>

namespace ReportValueText {

// A JSON number through formatReportNumber, a string as it is, anything else empty.
QString valueText(const QJsonValue &value);
// A JSON number through formatReportNumber, anything else "0".
QString scoreText(const QJsonValue &score);
// The value as an integer when it is a whole JSON number within int range, else 0.
int wholeNumber(const QJsonValue &value);

} // namespace ReportValueText
