#include "ValueWords.h"

#include <QLocale>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace {
// Decimal digits after an optional sign (only "+" when signs is false), at least one.
bool isDecimal(const QString &text, bool signs)
{
    qsizetype i = 0;
    if (!text.isEmpty() && (text.front() == u'+' || (signs && text.front() == u'-')))
        i = 1;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return false;
    }
    return true;
}

// The text as a T; a sign other than "+" only for a signed T.
template <typename T>
std::optional<T> decimal(const QString &text)
{
    constexpr bool signs = std::is_signed_v<T>;
    if (!isDecimal(text, signs))
        return std::nullopt;
    bool ok = false;
    const T value = signs ? T(text.toLongLong(&ok, 10)) : T(text.toULongLong(&ok, 10));
    return ok ? std::optional<T>(value) : std::nullopt;
}
// The text as the nearest T, when T represents it: the texts Qt reads as a double in the C
// locale, rounded once, straight from the decimal text (a text rounded to a double first
// and then to a float may land on a float's half-way point it was not on: the largest
// float's half-way point, between a text that rounds to it and one that rounds to infinity).
template <typename T>
std::optional<T> real(const QString &text)
{
    bool ok = false;
    text.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    QByteArray digits = text.toLatin1();
    if (digits.startsWith('+'))
        digits.remove(0, 1);
    T value = 0;
    const char *end = digits.constData() + digits.size();
    const std::from_chars_result read = std::from_chars(digits.constData(), end, value);
    // Out of range: beyond the type's range, or not zero and below its smallest value.
    if (read.ec != std::errc() || read.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}
} // namespace

namespace ValueWords {

std::optional<float> singleReal(const QString &text)
{
    return real<float>(text);
}

std::optional<double> doubleReal(const QString &text)
{
    return real<double>(text);
}

QString singleRealText(float value)
{
    if (!std::isfinite(value))
        return QString::number(double(value));
    char shortest[32];
    const std::to_chars_result written =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    // The float's shortest digits, read as a double: Qt words that double with the same
    // digits, in the form it gives every double (a zero without its sign).
    const double widened = QByteArray(shortest, written.ptr - shortest).toDouble();
    return QString::number(widened, 'g', QLocale::FloatingPointShortest);
}

std::optional<qlonglong> decimalInteger(const QString &text)
{
    return decimal<qlonglong>(text);
}

std::optional<qulonglong> decimalUnsigned(const QString &text)
{
    return decimal<qulonglong>(text);
}

std::optional<bool> bit(const QString &text)
{
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    const std::optional<qlonglong> number = decimalInteger(text);
    if (number && (*number == 0 || *number == 1))
        return *number == 1;
    return std::nullopt;
}

} // namespace ValueWords
