// The fixed phrases of the executive alerts in English, Spanish and Portuguese.
// Thread: pure functions without state, callable from any thread. Every function first
// reduces its language with canonicalReportLanguage; unknown languages answer in English.
#pragma once

#include "ReportContentHelpers.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace ReportTexts {

// "English", "Spanish" or "Portuguese" for the known aliases (any case, trimmed), "English"
// for an empty text, otherwise the trimmed input unchanged.
QString canonicalReportLanguage(const QString &language);
// Note the order of the texts: English, Portuguese, Spanish.
QString pickLocalized(const QString &language, const QString &english, const QString &portuguese,
                      const QString &spanish);
QString localizedSeverityLabel(const QString &level, const QString &language);
QString localizedActionLabel(const QString &level, const QString &language);
QString localizedRecommendedAction(const QString &level, const QString &language);
QString localizedClassificationMeaning(const QString &classification, const QString &language);
// Reason of the alert at position (from 0): the first is always the strongest deviation,
// later ones say whether the numeric value sits at its tag's lowest or highest value.
QString deviationLabel(const QJsonObject &anomaly, const ReportContentHelpers::TagValueStatsHash &stats,
                       int position, const QString &language);
QStringList localizedNextSteps(const QString &language);

} // namespace ReportTexts
