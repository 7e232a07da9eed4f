// The report e-mail: the SQL connection's e-mail settings turned into one SMTP delivery of
// the finished report text (sender, recipients, host and port, subject, body).
// The step is split so that the dialogue can run away from the caller's thread:
// prepareReportEmail reads the settings and logs (on the runner's thread), the delivery it
// prepares is handed to the SMTP client wherever that may block.
// Thread: free functions without state; sendReportEmail blocks its thread for the whole
// SMTP dialogue.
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

// One prepared delivery: the SMTP settings, the subject and the body.
struct Delivery
{
    SmtpClient::SmtpSettings smtp;
    QString subject;
    QString body;
};

enum class Step { Skip, Send, Fail };

// Everything of sendReportEmail up to the dialogue: Skip (no sender or no recipients,
// logged), Fail (no host; error set) or Send with delivery filled.
Step prepareReportEmail(const QVariantMap &settings, const QString &connectionName, const QString &reportText,
                        const std::function<void(const QString &)> &log, Delivery *delivery, QString *error);

// Texts of the e-mail settings no log or error may show: the SMTP password and the AUTH
// LOGIN lines.
QStringList secretTexts(const QVariantMap &settings);

// Sends the report; true when delivered or skipped (no sender or no recipients), false with
// error on a failed delivery. Progress lines go to log.
bool sendReportEmail(const QVariantMap &settings, const QString &connectionName, const QString &reportText,
                     const std::function<void(const QString &)> &log, QString *error);

} // namespace ReportEmail
