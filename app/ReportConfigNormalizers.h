// The normalisers the AI report configuration operations share: report frequency and
// language texts, the "host:port" text of the SMTP server and the report item lists.
// Thread: pure functions, callable from any thread.
#pragma once

#include <QSet>
#include <QString>
#include <QVariantList>

namespace ReportConfigNormalizers {

// "Daily", "Weekly", "Monthly" or "Custom" for the text in any letter case and with
// surrounding blanks; empty text for anything else (an invalid frequency).
QString normalizeReportFrequency(const QString &frequency);
// "English", "Portuguese" or "Spanish" for their names and aliases in any letter case;
// empty → "English"; anything else comes back trimmed with its letter case unchanged.
QString normalizeReportLanguage(const QString &language);
// "host:port" with the trimmed host; the host alone for a port below 1; empty for an
// empty host.
QString smtpHostPort(const QString &host, int port);
// Report items {"tag", "enabled", "observation"} of the tags in available, first occurrence
// of each trimmed tag only. An item without "enabled" is disabled, as everywhere reports
// are read. Each of extra_tags (from "AiReportTags") passing the same test is appended as
// an enabled item. An empty available set gives an empty list.
QVariantList normalizeReportItems(const QSet<QString> &available, const QVariantList &items,
                                  const QVariantList &extra_tags);

} // namespace ReportConfigNormalizers
