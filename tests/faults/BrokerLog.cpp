/*
 * Rebuilds, from a broker's text log, the order of publishes on one topic and whom they reached.
 * The log is walked once: a received PUBLISH on the topic starts a message, later sends on the
 * topic attach to it, and each send to the observer takes the next observed payload in turn. Any
 * packet from the program confirms the deliveries made to it since its last one. A new session of
 * the program drops deliveries it never confirmed.
 */
#include "BrokerLog.h"

#include <QRegularExpression>

BrokerLog BrokerLog::read(const QString &log, const QList<QByteArray> &observed, const QString &topic,
                              const QString &program, const QString &observer)
{
    static const QRegularExpression received(
        QStringLiteral("Received (\\w+) from (\\S+)(?: \\(d\\d, q\\d, r(\\d), m\\d+, '(.*)', \\.\\.\\. \\((\\d+) bytes\\)\\))?"));
    static const QRegularExpression sending(
        QStringLiteral("Sending PUBLISH to (\\S+) \\(d\\d, q\\d, r(\\d), m\\d+, '(.*)', \\.\\.\\. \\((\\d+) bytes\\)\\)"));
    const QString opened = QStringLiteral(" as %1 (").arg(program);
    BrokerLog order;
    // Deliveries to the program of the current session not yet followed by a word of it.
    QList<int> unconfirmed;
    int current = -1;          // the message being handed on (-1: none, or a subscribe's kept copies)
    int last_retained = -1;    // the message the broker keeps for the topic
    qsizetype next_observed = 0;
    const QStringList lines = log.split(u'\n');
    for (const QString &line : lines) {
        // A new session of the program ends the old one, so its unanswered deliveries stay unseen.
        if (line.contains(opened) && line.contains(QLatin1String("New client connected"))) {
            unconfirmed.clear();
            continue;
        }
        const QRegularExpressionMatch in = received.match(line);
        if (in.hasMatch()) {
            const QString kind = in.captured(1);
            const QString from = in.captured(2);
            // A packet of any kind from the program counts as proof it got everything sent to it
            // since its last packet.
            if (from == program) {
                for (const int index : std::as_const(unconfirmed))
                    order.messages[index].seenByProgram = true;
                unconfirmed.clear();
            }
            // Any received packet ends the run of sends for the previous message, so a later send
            // falls back to the kept copy.
            current = -1;
            if (kind == QLatin1String("PUBLISH") && in.captured(4) == topic) {
                Message message;
                message.author = from;
                // Group 3 is the r digit, so "r1" marks a retained message, and the newest one
                // becomes the copy given to subscriptions.
                message.retained = in.captured(3) == QLatin1String("1");
                order.messages.append(message);
                current = int(order.messages.size() - 1);
                if (message.retained)
                    last_retained = current;
            }
            continue;
        }
        const QRegularExpressionMatch out = sending.match(line);
        if (!out.hasMatch() || out.captured(3) != topic)
            continue;
        // A send that follows no publish is the kept copy the broker gives a new subscription.
        const int index = current >= 0 ? current : last_retained;
        if (out.captured(1) == observer) {
            // Extra sends set mismatch and the loop goes on, so the count check at the end is
            // skipped.
            if (next_observed >= observed.size()) {
                order.mismatch = QStringLiteral("the log sent the observer more than the %1 messages it received")
                                     .arg(observed.size());
                continue;
            }
            const QByteArray text = observed.at(next_observed++);
            // A kept copy still uses up an observed payload to keep the two lists aligned, but its
            // text is not stored, so the publish keeps its own.
            if (current >= 0)
                order.messages[index].text = text;
        } else if (out.captured(1) == program && index >= 0) {
            order.messages[index].toProgram = true;
            unconfirmed.append(index);
        }
    }
    if (order.mismatch.isEmpty() && next_observed != observed.size())
        order.mismatch = QStringLiteral("the observer received %1 messages, the log sent it %2")
                             .arg(observed.size())
                             .arg(next_observed);
    return order;
}
