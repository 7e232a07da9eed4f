/*
 * Turns JSON report values into text or integers, using formatReportNumber for numbers and fixed
 * fallbacks for anything else.
 */
#include "ReportValueText.h"

#include "ReportContentHelpers.h"

#include <cmath>
#include <limits>

namespace ReportValueText {

QString valueText(const QJsonValue &value)
{
    if (value.isDouble())
        return ReportContentHelpers::formatReportNumber(value.toDouble());
    return value.isString() ? value.toString() : QString();
}

QString scoreText(const QJsonValue &score)
{
    return ReportContentHelpers::formatReportNumber(score.toDouble(0.0));
}

int wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // e.g. 3.0 gives 3, while 3.5, NaN and 1e10 give 0; the cast only runs on values already
    // within int range.
    if (!std::isfinite(number) || number != std::floor(number)
        || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(number);
}

} // namespace ReportValueText
