// A test connection "<name>/Feeder" whose tag "to<tag>" is linked to the tag of an OPC UA
// client connection on a server node (and back when two-way), both made through the rig's
// manager; the feeder is connected, the client not yet. The test plays the feeder's peer with
// a flow of counted values.
// Thread: the test's main thread.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

#include "DriverTestKit.h"
#include "OpcUaClient.h"
#include "ProtocolManager.h"
#include "TestProtocol.h"

struct UaFeederRig
{
    // Once per test program, before any rig: the logs and the feeder's type. Answers why the
    // node-opcua server cannot run (empty: it can).
    static QString prepare();

    // settings: the client's own, besides its "Ip" (url).
    UaFeederRig(const QString &url, const QString &tag, const QString &node, bool two_way = false,
                const QVariantMap &settings = QVariantMap());

    QString name = DriverTestKit::connectionName();
    QString feederName = name + QStringLiteral("/Feeder");
    QString tag;
    QString source; // the feeder's tag
    ProtocolManager manager;
    TestProtocol *feeder = nullptr;
    OpcUaClient *client = nullptr;
    qint64 fed = 0; // the last value fed: 1, 2, ...

    QString tagValue() const;
    bool connected() const;
    // The feeder's peer reports the next values.
    void feed(int values);
    // Runs work on the client's thread, and waits for it.
    void onClient(const std::function<void(OpcUaClient &)> &work);
};
