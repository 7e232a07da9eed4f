// Fixtures of the report tests: JSON objects written inline.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>

namespace ReportFixtures {

// The object a JSON text holds; a fixture that does not parse stops the test program.
inline QJsonObject json(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("fixture does not parse: %s", qPrintable(error.errorString()));
    return object;
}

} // namespace ReportFixtures
