/*
 * Checks port and address settings from a QVariantMap and returns a Result holding either the
 * cleaned value or a problem text. Failures go through refused() or missing(), and refused() uses
 * describe() to render the offending value as compact JSON. firstProblem() scans several results
 * in order, so a caller can check all its settings and report only the first failure.
 */
#include "NetworkSettingCheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {
constexpr qsizetype kDescribedLength = 120;

bool hasControlCharacter(const QString &text)
{
    // Other_Control covers control characters such as tab, newline and DEL; every other character,
    // spaces included, passes.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}
} // namespace

NetworkSettingCheck::Result NetworkSettingCheck::refused(const QString &key, const QVariant &value,
                                                         const QString &reason)
{
    Result result;
    result.problem = QStringLiteral("setting=%1 value=%2: %3").arg(key, describe(value), reason);
    return result;
}

NetworkSettingCheck::Result NetworkSettingCheck::missing(const QString &key)
{
    Result result;
    result.problem = QStringLiteral("setting=%1: missing").arg(key);
    return result;
}

NetworkSettingCheck::Result NetworkSettingCheck::port(const QVariantMap &settings, const QString &key,
                                                      std::optional<quint16> fallback)
{
    const auto it = settings.constFind(key);
    if (it == settings.cend())
        return fallback ? Result{true, QString(), *fallback, QString()} : missing(key);
    const QVariant &value = it.value();
    const QString reason = QStringLiteral("not a whole number from 1 to 65535");
    double number = 0;
    // Only numeric and text types get through; a bool, list or map falls to default and is
    // refused. For example, true would otherwise convert to 1.
    switch (value.typeId()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        number = value.toDouble();
        break;
    case QMetaType::QString: {
        // One to five digits, with no sign, exponent or point: " 0443 " trims and parses as 443,
        // while "+80" or "1e3" fail here.
        static const QRegularExpression digits(QStringLiteral(R"(^[0-9]{1,5}$)"));
        const QString text = value.toString().trimmed();
        if (!digits.match(text).hasMatch())
            return refused(key, value, reason);
        number = text.toDouble();
        break;
    }
    default:
        return refused(key, value, reason);
    }
    // Numeric types can still carry bad values: 80.5 fails the floor test, 0 and 70000 fail the
    // range, NaN or infinity fail isfinite. Digit text such as "99999" fails here too.
    if (!std::isfinite(number) || std::floor(number) != number || number < 1 || number > 65535)
        return refused(key, value, reason);
    // The range check above makes this cast exact.
    return Result{true, QString(), quint16(number), QString()};
}

NetworkSettingCheck::Result NetworkSettingCheck::address(const QVariantMap &settings, const QString &key,
                                                         const std::optional<QString> &fallback, EmptyAddress empty)
{
    const auto it = settings.constFind(key);
    if (it == settings.cend())
        return fallback ? Result{true, *fallback, 0, QString()} : missing(key);
    const QVariant &value = it.value();
    // Only a real QString passes; a number such as 1234 is refused rather than turned into a host
    // name.
    if (value.typeId() != QMetaType::QString)
        return refused(key, value, QStringLiteral("not a text"));
    const QString text = value.toString().trimmed();
    if (hasControlCharacter(text))
        return refused(key, value, QStringLiteral("holds a control character"));
    // Text of blanks alone trims to empty; with EmptyAddress::Allowed it succeeds as an empty
    // address.
    if (text.isEmpty() && empty == EmptyAddress::Refused)
        return refused(key, value, QStringLiteral("empty"));
    return Result{true, text, 0, QString()};
}

QString NetworkSettingCheck::firstProblem(std::initializer_list<Result> checks)
{
    for (const Result &check : checks) {
        if (!check.ok)
            return check.problem;
    }
    return QString();
}

QString NetworkSettingCheck::describe(const QVariant &value)
{
    // An invalid or null QVariant is shown as null instead of going through JSON.
    if (!value.isValid() || value.isNull())
        return QStringLiteral("null");
    // Wrapped in an array so that a bare value gets JSON's own quoting and escapes.
    const QByteArray json = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    // Strips the one-element array's brackets: text abc becomes "abc" with quotes, while the
    // number 70000 stays 70000.
    QString text = QString::fromUtf8(json.mid(1, json.size() - 2));
    if (text.size() > kDescribedLength)
        text = text.left(kDescribedLength) + QStringLiteral("...");
    return text;
}
