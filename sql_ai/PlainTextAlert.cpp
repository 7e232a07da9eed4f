/*
 * Builds the localized plain-text alert of an analysis, with labels chosen among English,
 * Portuguese and Spanish by pickLocalized. renderPlainTextAlert first takes everything it needs
 * from ReportAnalysisContext::buildAlertInputs: the canonical language, the report context,
 * per-tag value ranges, affected tags, per-tag counts, classification, severity and tags that were
 * not analysed. It then appends fixed sections in order. The context's total anomaly count decides
 * whether lines that speak of a detection (title, what happened, time, impact, next steps,
 * decision) use their detection wording or a "nothing detected" wording. The assembled text goes
 * through ReportContentHelpers::cleanReportText before it is returned.
 */
#include "PlainTextAlert.h"

#include "ReportAnalysisContext.h"
#include "ReportContentHelpers.h"
#include "ReportTexts.h"
#include "ReportValueText.h"

#include <QJsonArray>

namespace PlainTextAlert {

namespace {

using ReportContentHelpers::formatReportNumber;
using ReportTexts::pickLocalized;

// A count of zero or less is checked first, so it wins over any classification. The remaining
// branches compare the English classification names exactly. "Possible Process Disturbance" and
// any unknown value fall through to the general sentence.
QString whatHappened(const QString &classification, int anomalies, const QString &language)
{
    // A clean analysis keeps its classification, but the sentence must not speak of abnormal
    // behaviour.
    if (anomalies <= 0)
        return pickLocalized(language, QStringLiteral("No abnormal behavior was detected in the analyzed telemetry."),
                             QStringLiteral("Nenhum comportamento anormal foi detectado na telemetria analisada."),
                             QStringLiteral("No se detecto comportamiento anormal en la telemetria analizada."));
    if (classification == QLatin1String("Synchronized Multi-Tag Anomaly"))
        return pickLocalized(
            language, QStringLiteral("Multiple industrial signals showed abnormal behavior at the same timestamp."),
            QStringLiteral("Multiplos sinais industriais apresentaram comportamento anormal no mesmo horario."),
            QStringLiteral("Multiples senales industriales mostraron comportamiento anormal en el mismo horario."));
    if (classification == QLatin1String("Single-Tag Statistical Anomaly"))
        return pickLocalized(
            language, QStringLiteral("One industrial signal showed abnormal behavior outside its expected pattern."),
            QStringLiteral("Um sinal industrial apresentou comportamento anormal fora do padrao esperado."),
            QStringLiteral("Una senal industrial mostro comportamiento anormal fuera del patron esperado."));
    if (classification == QLatin1String("Clustered Time-Window Anomaly"))
        return pickLocalized(
            language, QStringLiteral("Multiple abnormal readings occurred within a short time window."),
            QStringLiteral("Multiplas leituras anormais ocorreram em uma janela curta de tempo."),
            QStringLiteral("Multiples lecturas anormales ocurrieron en una ventana corta de tiempo."));
    return pickLocalized(
        language, QStringLiteral("Industrial telemetry showed abnormal behavior that requires review."),
        QStringLiteral("A telemetria industrial apresentou comportamento anormal que requer revisao."),
        QStringLiteral("La telemetria industrial mostro comportamiento anormal que requiere revision."));
}

} // namespace

QString renderPlainTextAlert(const QJsonObject &analysis, const QString &language_argument)
{
    // Structured bindings bind AlertInputs members in their declaration order, so reordering the
    // members of that struct silently changes which name receives which value.
    const auto [language, context, ranges, affected, counts, classification, severity, unanalysed] =
        ReportAnalysisContext::buildAlertInputs(analysis, language_argument);
    // Picks one of the three literals for the canonical language. The literals must stay Latin-1,
    // as fromLatin1 reads them byte by byte. A picked label may contain "%1", which callers fill
    // afterwards with arg.
    const auto label = [&language](const char *english, const char *portuguese, const char *spanish) {
        return pickLocalized(language, QString::fromLatin1(english), QString::fromLatin1(portuguese),
                             QString::fromLatin1(spanish));
    };
    // Where nothing was detected, the lines that would speak of a detection say so instead.
    const int total = ReportValueText::wholeNumber(context.value(QLatin1String("totalAnomalies")));
    const bool detected = total > 0;

    QString text;
    // The title alone already tells a reader whether anything was found; the no-detection title is
    // used when the total is zero.
    text += (detected ? label("QUENDERFALL ANOMALY ALERT", "ALERTA DE ANOMALIA QUENDERFALL",
                              "ALERTA DE ANOMALIA QUENDERFALL")
                      : label("QUENDERFALL ANOMALY REPORT: NO ANOMALY DETECTED",
                              "RELATORIO DE ANOMALIAS QUENDERFALL: NENHUMA ANOMALIA DETECTADA",
                              "INFORME DE ANOMALIAS QUENDERFALL: NINGUNA ANOMALIA DETECTADA"))
            + QLatin1String("\n\n");
    // Severity and status are both derived from the same severity string; the severity label is
    // shown in upper case.
    text += QStringLiteral("%1: %2\n").arg(label("Severity", "Severidade", "Severidad"),
                                           ReportTexts::localizedSeverityLabel(severity, language).toUpper());
    text += QStringLiteral("%1: %2\n").arg(label("Status", "Status", "Estado"),
                                           ReportTexts::localizedActionLabel(severity, language));
    // The classification is printed as computed, in English, in every language.
    text += QStringLiteral("%1: %2\n").arg(label("Classification", "Classificacao", "Clasificacion"),
                                           classification);
    text += QStringLiteral("%1: %2\n\n").arg(label("Detection method", "Metodo de deteccao", "Metodo de deteccion"),
                                             context.value(QLatin1String("method")).toString());
    text += label("What happened", "O que aconteceu", "Que ocurrio") + QLatin1String(":\n")
            + whatHappened(classification, total, language);
    // Example: two unanalysed tags append " 2 selected tag(s) could not be analyzed; see Tags not
    // analyzed." to the sentence. The placeholder is filled after the label is picked, so it works
    // in all three languages.
    if (!unanalysed.isEmpty())
        text += QLatin1Char(' ')
                + label("%1 selected tag(s) could not be analyzed; see Tags not analyzed.",
                        "%1 tag(s) selecionada(s) nao puderam ser analisada(s); veja Tags nao analisadas.",
                        "%1 tag(s) seleccionada(s) no pudieron ser analizada(s); vea Tags no analizadas.")
                      .arg(unanalysed.size());
    text += QLatin1String("\n\n");
    // The timestamp window is shown only when something was detected; otherwise a fixed text
    // replaces it, whatever the context holds.
    text += label("Time", "Horario", "Horario") + QLatin1String(":\n")
            + (detected ? context.value(QLatin1String("timestampWindow")).toString()
                        : label("No anomaly detected", "Nenhuma anomalia detectada", "Ninguna anomalia detectada"))
            + QLatin1String("\n\n");
    text += label("Summary", "Resumo", "Resumen") + QLatin1String(":\n");
    text += QStringLiteral("%1: %2\n").arg(
        label("Samples analyzed", "Amostras analisadas", "Muestras analizadas"),
        QString::number(ReportValueText::wholeNumber(context.value(QLatin1String("samplesAnalyzed")))));
    text += QStringLiteral("%1: %2\n").arg(
        label("Anomalies detected", "Anomalias detectadas", "Anomalias detectadas"),
        QString::number(ReportValueText::wholeNumber(context.value(QLatin1String("totalAnomalies")))));
    // This count is the size of the affected list, which also includes names from the analysis's
    // own "tags" array, so it can count tags without any anomaly.
    text += QStringLiteral("%1: %2\n").arg(label("Affected tags", "Tags afetadas", "Tags afectadas"),
                                           QString::number(affected.size()));
    if (!unanalysed.isEmpty())
        text += QStringLiteral("%1: %2\n").arg(label("Tags not analyzed", "Tags nao analisadas", "Tags no analizadas"),
                                               QString::number(unanalysed.size()));
    text += QLatin1Char('\n');

    // The tags appear sorted and without duplicates, as unanalysedTags returns them. An empty
    // reason prints "Not given".
    if (!unanalysed.isEmpty()) {
        text += label("Tags not analyzed", "Tags nao analisadas", "Tags no analizadas") + QLatin1String(":\n");
        for (const auto &[tag, reason] : unanalysed) {
            text += tag + QLatin1Char('\n');
            text += QStringLiteral("  %1: %2\n\n")
                        .arg(label("Reason", "Motivo", "Motivo"),
                             reason.isEmpty() ? label("Not given", "Nao informado", "No informado") : reason);
        }
    }

    text += label("Affected signals", "Sinais afetados", "Senales afectadas") + QLatin1String(":\n");
    if (affected.isEmpty())
        text += label("None reported", "Nenhum informado", "Ninguno informado") + QLatin1Char('\n');
    // Each tag's count is the larger of its listed-anomaly count and its declared per-tag count.
    // The range is printed only when min and max are known, whether computed from the anomalies or
    // declared by the analysis.
    for (const QString &tag : affected) {
        const ReportContentHelpers::TagValueStats range = ranges.value(tag);
        text += tag + QLatin1Char('\n');
        text += QStringLiteral("  %1: %2\n").arg(label("Anomalies", "Anomalias", "Anomalias"),
                                                 QString::number(counts.value(tag)));
        if (range.hasValue)
            text += QStringLiteral("  %1: %2 %3 %4\n")
                        .arg(label("Range", "Faixa", "Rango"), formatReportNumber(range.min),
                             label("to", "a", "a"), formatReportNumber(range.max));
        else
            text += QStringLiteral("  %1: %2\n").arg(label("Range", "Faixa", "Rango"),
                                                     label("Not available", "Nao disponivel", "No disponible"));
        text += QLatin1Char('\n');
    }

    text += label("Top alerts", "Principais alertas", "Alertas principales") + QLatin1String(":\n");
    // topAnomalies holds at most the first three entries of the context's anomaly list. They are
    // numbered from 1, and deviationLabel receives the zero-based index together with the ranges.
    const QJsonArray top = context.value(QLatin1String("topAnomalies")).toArray();
    if (top.isEmpty())
        text += label("None", "Nenhum", "Ninguno") + QLatin1Char('\n');
    for (int i = 0; i < top.size(); ++i) {
        const QJsonObject anomaly = top.at(i).toObject();
        text += QStringLiteral("%1. %2 = %3\n")
                    .arg(QString::number(i + 1), anomaly.value(QLatin1String("tag")).toString(),
                         ReportValueText::valueText(anomaly.value(QLatin1String("value"))));
        text += QStringLiteral("   %1: %2\n").arg(label("Reason", "Motivo", "Motivo"),
                                                  ReportTexts::deviationLabel(anomaly, ranges, i, language));
        text += QStringLiteral("   %1: %2\n\n").arg(label("Score", "Score", "Score"),
                                                    ReportValueText::scoreText(anomaly.value(QLatin1String("score"))));
    }

    // When something was detected, the impact text is the localized meaning of the classification;
    // otherwise a fixed no-impact sentence is used.
    text += label("Operational impact", "Impacto operacional", "Impacto operacional") + QLatin1String(":\n")
            + (detected ? ReportTexts::localizedClassificationMeaning(classification, language)
                        : label("No anomaly was detected, so no operational impact is indicated.",
                                "Nenhuma anomalia foi detectada, portanto nenhum impacto operacional e indicado.",
                                "No se detecto ninguna anomalia, por lo que no se indica impacto operacional."))
            + QLatin1String("\n\n");
    text += label("Recommended next steps", "Proximos passos recomendados", "Siguientes pasos recomendados")
            + QLatin1String(":\n");
    // With no detection the list holds a single step, so the numbering below still starts at 1.
    const QStringList steps =
        detected ? ReportTexts::localizedNextSteps(language)
                 : QStringList{label("No anomaly was detected: no plant alarm or operator action needs checking.",
                                     "Nenhuma anomalia foi detectada: nenhum alarme da planta ou acao do operador "
                                     "precisa ser verificado.",
                                     "No se detecto ninguna anomalia: ninguna alarma de planta ni accion del operador "
                                     "requiere revision.")};
    for (int i = 0; i < steps.size(); ++i)
        text += QStringLiteral("%1. %2\n").arg(QString::number(i + 1), steps.at(i));
    text += QLatin1Char('\n');
    // The decision follows the overall severity only when something was detected.
    text += label("Decision", "Decisao", "Decision") + QLatin1String(":\n")
            + (detected ? ReportTexts::localizedRecommendedAction(severity, language)
                        : label("No action is needed; keep monitoring.", "Nenhuma acao e necessaria; continue "
                                "monitorando.", "No se requiere ninguna accion; siga monitoreando."))
            + QLatin1String("\n\n");
    text += label("Optional", "Opcional", "Opcional") + QLatin1String(":\n")
            + label("View full technical report in Quenderfall.", "Veja o relatorio tecnico completo no Quenderfall.",
                    "Ver el informe tecnico completo en Quenderfall.");

    // Every section is appended before this final pass over the whole text.
    return ReportContentHelpers::cleanReportText(text);
}

} // namespace PlainTextAlert
