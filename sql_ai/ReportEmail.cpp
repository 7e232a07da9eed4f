/*
 * Turns the connection's e-mail settings into one SMTP delivery and sends it. prepareReportEmail
 * gathers the sender, the recipients (parseRecipients), the host and port (resolveSmtpServer), the
 * subject and the body into a Delivery. sendReportEmail passes that delivery to
 * SmtpClient::sendSmtpMail only when the step is Send. The sender is used as the from address and
 * also as the SMTP user name.
 */
#include "ReportEmail.h"

#include <QRegularExpression>

namespace ReportEmail {

namespace {

// Used when no port key exists, and in place of any port outside 1..65535.
constexpr int kDefaultPort = 587;

} // namespace

QStringList parseRecipients(const QString &text)
{
    // Built once. With SkipEmptyParts, adjacent separators leave nothing, and trimming drops
    // pieces made only of spaces: "a@x; ;b@x,a@x" gives a@x, b@x.
    static const QRegularExpression separators(QStringLiteral("[;,\n]"));
    QStringList recipients;
    for (const QString &piece : text.split(separators, Qt::SkipEmptyParts)) {
        const QString address = piece.trimmed();
        // The repeat test is exact and case-sensitive, so "A@x" and "a@x" both stay.
        if (!address.isEmpty() && !recipients.contains(address))
            recipients.append(address);
    }
    return recipients;
}

void resolveSmtpServer(const QVariantMap &settings, QString *host, int *port)
{
    *host = settings.value(QStringLiteral("AiReportEmailSmtpHost")).toString().trimmed();
    *port = settings.contains(QStringLiteral("AiReportEmailSmtpPort"))
        ? settings.value(QStringLiteral("AiReportEmailSmtpPort")).toInt()
        : kDefaultPort;
    // The combined key is read only when the host key is blank; a port from
    // "AiReportEmailSmtpPort" survives unless the combined text carries a number.
    if (host->isEmpty()) {
        const QString combined = settings.value(QStringLiteral("AiReportEmailSmtp")).toString().trimmed();
        const int colon = combined.lastIndexOf(QLatin1Char(':'));
        // The last colon splits, and text must stand on both sides: "mail.host:465" gives host and
        // 465; "mail.host:abc" keeps the earlier port; ":25" or "host:" becomes the host whole.
        if (colon > 0 && colon < combined.size() - 1) {
            *host = combined.left(colon).trimmed();
            bool ok = false;
            const int parsed = combined.mid(colon + 1).trimmed().toInt(&ok, 10);
            if (ok)
                *port = parsed;
        } else {
            *host = combined;
        }
    }
    // Also catches the 0 that toInt gives for a non-numeric port key.
    if (*port < 1 || *port > 65535)
        *port = kDefaultPort;
}

QString reportSubject(const QString &connectionName, const QVariantMap &settings)
{
    const QString reportName = settings.value(QStringLiteral("AiReportActiveName")).toString().trimmed();
    if (reportName.isEmpty())
        return QStringLiteral("AI Report - %1").arg(connectionName);
    return QStringLiteral("AI Report - %1 (%2)").arg(connectionName, reportName);
}

QString reportBody(const QVariantMap &settings, const QString &reportText)
{
    const QString extra = settings.value(QStringLiteral("AiReportEmailMessageExtra")).toString().trimmed();
    QString body;
    if (!extra.isEmpty())
        body = extra + QStringLiteral("\n\n");
    return body + reportText.trimmed();
}

Step prepareReportEmail(const QVariantMap &settings, const QString &connectionName, const QString &reportText,
                        const std::function<void(const QString &)> &log, Delivery *delivery, QString *error)
{
    // Cleared first so that Skip and Send return with no stale error.
    error->clear();
    const QString sender = settings.value(QStringLiteral("AiReportEmail")).toString().trimmed();
    const QStringList recipients = parseRecipients(settings.value(QStringLiteral("AiReportRecipientEmails")).toString());
    // Checked before the host, so a missing sender or recipient skips the step even when no host
    // is set.
    if (sender.isEmpty() || recipients.isEmpty()) {
        log(QStringLiteral("E-mail step skipped (missing sender or recipients)."));
        return Step::Skip;
    }
    log(QStringLiteral("Sending report e-mail from '%1' to %2 recipient(s).").arg(sender).arg(recipients.size()));

    SmtpClient::SmtpSettings &smtp = delivery->smtp;
    resolveSmtpServer(settings, &smtp.host, &smtp.port);
    if (smtp.host.isEmpty()) {
        *error = QStringLiteral("SMTP host is empty for report e-mail delivery.");
        return Step::Fail;
    }
    // The password is taken untrimmed, exactly as stored.
    smtp.userName = sender;
    smtp.password = settings.value(QStringLiteral("AiReportEmailPassword")).toString();
    smtp.from = sender;
    smtp.recipients = recipients;
    delivery->subject = reportSubject(connectionName, settings);
    delivery->body = reportBody(settings, reportText);
    return Step::Send;
}

QStringList secretTexts(const QVariantMap &settings)
{
    // The sender is trimmed and the password is not, matching what prepareReportEmail puts into
    // the SMTP settings.
    return SmtpClient::credentialTexts(settings.value(QStringLiteral("AiReportEmail")).toString().trimmed(),
                                       settings.value(QStringLiteral("AiReportEmailPassword")).toString());
}

bool sendReportEmail(const QVariantMap &settings, const QString &connectionName, const QString &reportText,
                     const std::function<void(const QString &)> &log, QString *error)
{
    Delivery delivery;
    switch (prepareReportEmail(settings, connectionName, reportText, log, &delivery, error)) {
    // A skipped e-mail counts as success.
    case Step::Skip:
        return true;
    case Step::Fail:
        return false;
    case Step::Send:
        break;
    }
    return SmtpClient::sendSmtpMail(delivery.smtp, delivery.subject, delivery.body, error);
}

} // namespace ReportEmail
