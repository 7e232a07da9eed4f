/*
 * Maps a language name to one of three answer languages and picks fixed texts by it.
 * canonicalReportLanguage reduces aliases, pickLocalized chooses among the three texts it is
 * given, and each localized function chooses its texts by an exact, case-sensitive match of its
 * level or classification, falling back to a default text. deviationLabel also reads the anomaly's
 * tag and value and compares the value with that tag's recorded lowest and highest values.
 */
#include "ReportTexts.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace ReportTexts {

QString canonicalReportLanguage(const QString &language)
{
    const QString trimmed = language.trimmed();
    // Aliases are compared in lower case, so "PT-BR" and " Espanol " both match; an unknown name
    // keeps its original case.
    const QString lower = trimmed.toLower();
    if (lower.isEmpty())
        return QStringLiteral("English");
    static const QStringList english{QStringLiteral("english"), QStringLiteral("en")};
    static const QStringList portuguese{QStringLiteral("portuguese"), QStringLiteral("portugues"),
                                        QStringLiteral("portugu\u00eas"), QStringLiteral("pt"),
                                        QStringLiteral("pt-br"), QStringLiteral("brazilian portuguese")};
    static const QStringList spanish{QStringLiteral("spanish"), QStringLiteral("espanol"),
                                     QStringLiteral("espa\u00f1ol"), QStringLiteral("es")};
    if (english.contains(lower))
        return QStringLiteral("English");
    if (portuguese.contains(lower))
        return QStringLiteral("Portuguese");
    if (spanish.contains(lower))
        return QStringLiteral("Spanish");
    // e.g. "French" comes back as "French", which pickLocalized then answers in English.
    return trimmed;
}

QString pickLocalized(const QString &language, const QString &english, const QString &portuguese,
                      const QString &spanish)
{
    const QString canonical = canonicalReportLanguage(language);
    // Any canonical name other than these two, including unknown ones, selects English.
    if (canonical == QLatin1String("Portuguese"))
        return portuguese;
    if (canonical == QLatin1String("Spanish"))
        return spanish;
    return english;
}

QString localizedSeverityLabel(const QString &level, const QString &language)
{
    // The level must match exactly: "high" in lower case falls through to the last case.
    if (level == QLatin1String("High"))
        return pickLocalized(language, level, QStringLiteral("Alta"), QStringLiteral("Alta"));
    if (level == QLatin1String("Medium"))
        return pickLocalized(language, level, QStringLiteral("Media"), QStringLiteral("Media"));
    // Every other level, not only "Low", gets the low label in Portuguese and Spanish, while
    // English returns the level itself unchanged, e.g. "Critical" stays "Critical".
    return pickLocalized(language, level, QStringLiteral("Baixa"), QStringLiteral("Baja"));
}

QString localizedActionLabel(const QString &level, const QString &language)
{
    if (level == QLatin1String("High"))
        return pickLocalized(language, QStringLiteral("Escalate"), QStringLiteral("Escalar"),
                             QStringLiteral("Escalar"));
    if (level == QLatin1String("Low"))
        return pickLocalized(language, QStringLiteral("Monitor"), QStringLiteral("Monitorar"),
                             QStringLiteral("Monitorear"));
    // "Medium" and any unknown level get the review text.
    return pickLocalized(language, QStringLiteral("Review required"),
                         QStringLiteral("Revisao necessaria"), QStringLiteral("Revision requerida"));
}

QString localizedRecommendedAction(const QString &level, const QString &language)
{
    if (level == QLatin1String("High"))
        return pickLocalized(language,
                             QStringLiteral("Escalate to operations or maintenance for review."),
                             QStringLiteral("Escalar para operacoes ou manutencao para revisao."),
                             QStringLiteral("Escalar a operaciones o mantenimiento para revision."));
    if (level == QLatin1String("Medium"))
        return pickLocalized(
            language,
            QStringLiteral("Assign operations or maintenance to review during the next available shift."),
            QStringLiteral("Atribuir a revisao para operacoes ou manutencao no proximo turno disponivel."),
            QStringLiteral("Asignar revision a operaciones o mantenimiento en el siguiente turno disponible."));
    // Unlike localizedActionLabel, an unknown level gets the monitoring text here.
    return pickLocalized(language, QStringLiteral("Monitor and review if the pattern repeats."),
                         QStringLiteral("Monitorar e revisar se o padrao se repetir."),
                         QStringLiteral("Monitorear y revisar si el patron se repite."));
}

QString localizedClassificationMeaning(const QString &classification, const QString &language)
{
    // Exact names only; any other classification, including an empty one, gets the general text at
    // the end.
    if (classification == QLatin1String("Synchronized Multi-Tag Anomaly"))
        return pickLocalized(
            language, QStringLiteral("This may indicate a process disturbance or a data acquisition issue."),
            QStringLiteral("Isso pode indicar uma perturbacao de processo ou um problema de aquisicao de dados."),
            QStringLiteral("Esto puede indicar una perturbacion del proceso o un problema de adquisicion de datos."));
    if (classification == QLatin1String("Single-Tag Statistical Anomaly"))
        return pickLocalized(
            language, QStringLiteral("This may indicate a localized sensor, process, or data quality issue."),
            QStringLiteral("Isso pode indicar um problema localizado de sensor, processo ou qualidade de dados."),
            QStringLiteral("Esto puede indicar un problema localizado de sensor, proceso o calidad de datos."));
    if (classification == QLatin1String("Clustered Time-Window Anomaly"))
        return pickLocalized(
            language,
            QStringLiteral("This may indicate a short process disturbance, communication delay, or buffered data behavior."),
            QStringLiteral("Isso pode indicar uma perturbacao curta do processo, atraso de comunicacao ou comportamento de dados em buffer."),
            QStringLiteral("Esto puede indicar una perturbacion corta del proceso, demora de comunicacion o datos en buffer."));
    return pickLocalized(
        language, QStringLiteral("This may indicate a process issue or telemetry issue that requires verification."),
        QStringLiteral("Isso pode indicar um problema de processo ou telemetria que requer verificacao."),
        QStringLiteral("Esto puede indicar un problema de proceso o telemetria que requiere verificacion."));
}

namespace {

// Relative comparison of two doubles, tolerance 1e-12 of the smaller magnitude.
bool fuzzyEqual(double a, double b)
{
    // e.g. 1000 and 1000.0000000001 differ by 1e-10, times 1e12 is 100, within 1000, so they are
    // equal; when either value is 0 only an exact 0 matches.
    return std::abs(a - b) * 1000000000000.0 <= std::min(std::abs(a), std::abs(b));
}

} // namespace

QString deviationLabel(const QJsonObject &anomaly, const ReportContentHelpers::TagValueStatsHash &stats,
                       int position, const QString &language)
{
    const QString statistical = pickLocalized(language, QStringLiteral("statistical deviation"),
                                              QStringLiteral("desvio estatistico"),
                                              QStringLiteral("desviacion estadistica"));
    // Position 0 answers before the stats are looked at, so it needs no tag or value.
    if (position == 0)
        return pickLocalized(language, QStringLiteral("strongest deviation"),
                             QStringLiteral("maior desvio"), QStringLiteral("mayor desviacion"));
    // The tag is trimmed before the lookup; a tag with no stats, or stats without a value, gives
    // the generic label.
    const auto found = stats.constFind(anomaly.value(QLatin1String("tag")).toString().trimmed());
    if (found == stats.constEnd() || !found->hasValue)
        return statistical;
    const QJsonValue value = anomaly.value(QLatin1String("value"));
    if (!value.isDouble())
        return statistical;
    const double number = value.toDouble();
    // Adding 1.0 to both sides makes values near zero comparable: with lowest 0 and value 1e-13, 1
    // and 1.0000000000001 differ by about 1e-13, times 1e12 about 0.1, within 1, so the low label
    // applies where the bare values would not match.
    if (fuzzyEqual(number + 1.0, found->min + 1.0))
        return pickLocalized(language, QStringLiteral("abnormal low value"),
                             QStringLiteral("valor baixo anormal"), QStringLiteral("valor bajo anormal"));
    // Lowest is checked first, so a tag whose lowest and highest values are equal gets the low
    // label.
    if (fuzzyEqual(number + 1.0, found->max + 1.0))
        return pickLocalized(language, QStringLiteral("abnormal high value"),
                             QStringLiteral("valor alto anormal"), QStringLiteral("valor alto anormal"));
    return statistical;
}

QStringList localizedNextSteps(const QString &language)
{
    // Three steps in the same order for each language; unknown languages get the English ones.
    const QString canonical = canonicalReportLanguage(language);
    if (canonical == QLatin1String("Spanish"))
        return {QStringLiteral("Revise alarmas de planta y acciones del operador en el horario detectado."),
                QStringLiteral("Revise logs de PLC, SCADA, MQTT y base de datos alrededor de este horario."),
                QStringLiteral("Confirme si el evento fue un cambio real del proceso o un problema de registro.")};
    if (canonical == QLatin1String("Portuguese"))
        return {QStringLiteral("Verifique alarmes da planta e acoes do operador no horario detectado."),
                QStringLiteral("Revise logs de PLC, SCADA, MQTT e banco de dados ao redor deste horario."),
                QStringLiteral("Confirme se o evento foi uma mudanca real do processo ou um problema de registro.")};
    return {QStringLiteral("Check plant alarms and operator actions at the detected time."),
            QStringLiteral("Review PLC, SCADA, MQTT, and database logs around this timestamp."),
            QStringLiteral("Confirm whether the event was a real process change or a logging issue.")};
}

} // namespace ReportTexts
