/*
 * Creates connections from the discovery rows the user picked. Each row is read into a Selection,
 * given a name the protocol manager does not yet hold, turned into a default configuration for its
 * type and passed to the add callback. The manager's protocol count decides success. The outcome
 * comes back as ok, created, skipped and per-row errors.
 */
#include "DiscoverySelectionSaver.h"

#include <QCoreApplication>

#include "DiscoveryResultRows.h"
#include "ProtocolManager.h"

namespace {
QString viewModelText(const char *text)
{
    return QCoreApplication::translate("ViewModel", text);
}
} // namespace

// The manager is only read. The count check sees a creation only when add_ adds to this same
// manager.
DiscoverySelectionSaver::DiscoverySelectionSaver(const ProtocolManager *manager, AddConnection add)
    : manager_(manager), add_(std::move(add))
{
}

bool DiscoverySelectionSaver::protocolFromDiscoverySelection(const QVariantMap &row, Selection &selection)
{
    selection.address = row.value(QStringLiteral("ipAddress")).toString().trimmed();
    bool ok = false;
    // A port that is missing or not a number becomes 0, so the row is rejected.
    selection.port = row.value(QStringLiteral("port")).toInt(&ok);
    if (!ok)
        selection.port = 0;
    selection.type = row.value(QStringLiteral("protocolType")).toString().trimmed();
    // A row without a type falls back to mapping its service name.
    if (selection.type.isEmpty())
        selection.type = DiscoveryResultRows::protocolTypeForService(
            row.value(QStringLiteral("protocolName")).toString().trimmed().toLower());
    selection.name = row.value(QStringLiteral("suggestedName")).toString().trimmed();
    // All four fields are required. On false, the caller counts the row as skipped and adds no
    // error entry.
    return !selection.address.isEmpty() && selection.port > 0 && !selection.type.isEmpty()
        && !selection.name.isEmpty();
}

QString DiscoverySelectionSaver::makeUniqueProtocolName(const QString &wanted) const
{
    QString candidate = wanted;
    // Example: with "mqtt-10-0-0-5-1883" and its "-2" form taken, the result is
    // "mqtt-10-0-0-5-1883-3". Suffixes go onto the wanted name, never onto each other.
    for (int number = 2; manager_->ProtocolExists(candidate); ++number)
        candidate = QStringLiteral("%1-%2").arg(wanted).arg(number);
    return candidate;
}

QVariantMap DiscoverySelectionSaver::defaultConfigForDiscoveredProtocol(const QString &type, const QString &address,
                                                                        int port, const QString &name)
{
    const QString kName = QStringLiteral("name");
    // Only the four types protocolTypeForService maps get a configuration. Any other type gives an
    // empty map, reported as an unsupported mapping.
    if (type == QLatin1String("MODBUS_TCP_CLIENT"))
        return {{kName, name}, {QStringLiteral("Ip"), address}, {QStringLiteral("Port"), port},
                {QStringLiteral("id"), 1}, {QStringLiteral("PollingTime"), 1000}};
    // MQTT uses the connection name as its id.
    if (type == QLatin1String("MQTT"))
        return {{kName, name}, {QStringLiteral("Ip"), address}, {QStringLiteral("Port"), port},
                {QStringLiteral("id"), name}};
    if (type == QLatin1String("OPC_UA_CLIENT"))
        return {{kName, name},
                {QStringLiteral("Ip"), QStringLiteral("opc.tcp://%1:%2").arg(address).arg(port)},
                {QStringLiteral("SecurityPolicy"), QStringLiteral("None")},
                {QStringLiteral("SecurityMode"), QStringLiteral("None")},
                {QStringLiteral("AuthType"), QStringLiteral("Anonymous")},
                {QStringLiteral("Timeout"), 60000}};
    if (type == QLatin1String("REST_API_CLIENT"))
        return {{kName, name},
                {QStringLiteral("Ip"), QStringLiteral("%1://%2:%3")
                                           .arg(port == 443 ? QStringLiteral("https") : QStringLiteral("http"), address)
                                           .arg(port)},
                {QStringLiteral("Timeout"), 60000},
                {QStringLiteral("AuthType"), QStringLiteral("None")},
                {QStringLiteral("AuthEndpoint"), QStringLiteral("/signin/email-password")},
                {QStringLiteral("RefreshEndpoint"), QStringLiteral("/token")}};
    return {};
}

void DiscoverySelectionSaver::discoverySelectionError(QVariantList &errors, const QString &address, int port,
                                                      const QString &type, const QString &message)
{
    errors.append(QVariantMap{{QStringLiteral("ipAddress"), address},
                              {QStringLiteral("port"), port},
                              {QStringLiteral("protocolType"), type},
                              {QStringLiteral("message"), message}});
}

QVariantMap DiscoverySelectionSaver::saveProtocolDiscoverySelections(const QVariantList &selections) const
{
    int created = 0;
    int skipped = 0;
    QVariantList errors;
    for (const QVariant &entry : selections) {
        Selection selection;
        if (!protocolFromDiscoverySelection(entry.toMap(), selection)) {
            ++skipped;
            continue;
        }
        const QString name = makeUniqueProtocolName(selection.name);
        const QVariantMap config =
            defaultConfigForDiscoveredProtocol(selection.type, selection.address, selection.port, name);
        if (config.isEmpty()) {
            discoverySelectionError(errors, selection.address, selection.port, selection.type,
                                    viewModelText("Unsupported protocol mapping."));
            ++skipped;
            continue;
        }
        // The add callback returns nothing. A rise in the manager's count counts as created;
        // anything else counts as refused settings.
        const int before = manager_->ProtocolCount();
        add_(selection.type, config);
        if (manager_->ProtocolCount() > before) {
            ++created;
        } else {
            discoverySelectionError(errors, selection.address, selection.port, selection.type,
                                    viewModelText("The connection was not created: its settings were refused."));
            ++skipped;
        }
    }
    // ok is true when no row added an error entry, even if rows were skipped for missing fields.
    return {{QStringLiteral("ok"), errors.isEmpty()},
            {QStringLiteral("created"), created},
            {QStringLiteral("skipped"), skipped},
            {QStringLiteral("errors"), errors}};
}
