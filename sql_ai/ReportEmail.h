// The report e-mail: the SQL connection's e-mail settings turned into one SMTP delivery of
// the finished report text (sender, recipients, host and port, subject, body).
// Thread: free functions without state; sendReportEmail blocks its thread for the whole
// SMTP dialogue (a report runner's worker thread).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

#include "SmtpClient.h"

namespace ReportEmail {

// Splits at ";", "," and line feeds; trimmed, without empty pieces or exact repeats, in order
// of first appearance.
QStringList parseRecipients(const QString &text);

// Host and port from "AiReportEmailSmtpHost" and "AiReportEmailSmtpPort" (587 when missing),
// or from "host:port" in "AiReportEmailSmtp" when the host key is blank; a port outside
// 1..65535 becomes 587. The host is empty when neither key names one.
void resolveSmtpServer(const QVariantMap &settings, QString *host, int *port);

// "AI Report - <connection> (<report name>)", or without the parenthesis when no report name.
QString reportSubject(const QString &connectionName, const QVariantMap &settings);
// "AiReportEmailMessageExtra", an empty line, then the report text; both trimmed.
QString reportBody(const QVariantMap &settings, const QString &reportText);

// Sends the report; true when delivered or skipped (no sender or no recipients), false with
// error on a failed delivery. Progress lines go to log.
bool sendReportEmail(const QVariantMap &settings, const QString &connectionName, const QString &reportText,
                     const std::function<void(const QString &)> &log, QString *error);

} // namespace ReportEmail
