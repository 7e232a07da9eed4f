// Turns the result rows of a network scan that the user selected and named into new
// connections: works out each row's connection type, a free connection name and complete
// default settings for the endpoint, and creates the connection through the view model's
// ordinary add operation.
// Thread: GUI thread; the add operation creates each connection before it returns, so a
// later row sees the names taken by earlier ones.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

class ProtocolManager;

class DiscoverySelectionSaver
{
public:
    using AddConnection = std::function<void(const QString &type, const QVariantMap &config)>;

    struct Selection
    {
        QString address;
        int port = 0;
        QString type;
        QString name;
    };

    DiscoverySelectionSaver(const ProtocolManager *manager, AddConnection add);

    // {"ok": no error row, "created", "skipped", "errors": [{"ipAddress", "port",
    // "protocolType", "message"}]}.
    QVariantMap saveProtocolDiscoverySelections(const QVariantList &selections) const;
    // Reads "ipAddress", "port", "protocolType" (else derived from "protocolName") and
    // "suggestedName"; true when all four are usable.
    static bool protocolFromDiscoverySelection(const QVariantMap &row, Selection &selection);
    // The wanted name, else name-2, name-3, ... whichever no connection uses.
    QString makeUniqueProtocolName(const QString &wanted) const;
    // "name" plus the settings of a connection to the endpoint; empty for a type without
    // a mapping.
    static QVariantMap defaultConfigForDiscoveredProtocol(const QString &type, const QString &address, int port,
                                                          const QString &name);
    static void discoverySelectionError(QVariantList &errors, const QString &address, int port, const QString &type,
                                        const QString &message);

private:
    const ProtocolManager *manager_;
    AddConnection add_;
};
