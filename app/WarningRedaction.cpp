#include "WarningRedaction.h"

#include <atomic>

#include "ConnectionSecrets.h"
#include "PeerText.h"

namespace {

std::atomic<QtMessageHandler> passOnTo{nullptr};

// Inside the redaction a message may be logged again (by the expression engine, say): that
// one is redacted by plain replacement, which logs nothing.
thread_local bool redacting = false;

QString replacedPlainly(QString text, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        for (const QString &form : PeerText::secretForms(secret))
            text.replace(form, QStringLiteral("***"));
    }
    return text;
}

void redactingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QtMessageHandler next = passOnTo.load();
    if (next)
        next(type, context, WarningRedaction::redacted(message));
}

} // namespace

WarningRedaction::WarningRedaction()
{
    previous = qInstallMessageHandler(redactingHandler);
    passOnTo.store(previous);
}

WarningRedaction::~WarningRedaction()
{
    qInstallMessageHandler(previous);
}

QString WarningRedaction::redacted(const QString &message)
{
    const QStringList secrets = ConnectionSecrets::all();
    if (redacting)
        return replacedPlainly(message, secrets);
    redacting = true;
    QString text = PeerText::redacted(message, secrets);
    redacting = false;
    return text;
}
