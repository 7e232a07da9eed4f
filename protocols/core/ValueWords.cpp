#include "ValueWords.h"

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
} // namespace

namespace ValueWords {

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
