/*
 * Builds a feeder test connection and an OPC UA client in the rig's own manager, links their tags,
 * and lets the test feed counted values, read the client's tag and status, and run code on the
 * client's thread. The feeder is connected before the client is even created.
 */
#include "UaFeederRig.h"

#include "NodeUaServer.h"
#include "TestSupport.h"

QString UaFeederRig::prepare()
{
    DriverTestKit::prepareLogs();
    TestProtocol::registerType();
    return NodeUaServer::missingPrerequisite();
}

UaFeederRig::UaFeederRig(const QString &url, const QString &client_tag, const QString &node, bool two_way,
                         const QVariantMap &settings)
    : tag(client_tag), source(QStringLiteral("to") + client_tag)
{
    ProtocolData feeding;
    feeding.name = feederName;
    feeding.type = TestProtocol::kType;
    TagData from;
    from.name = source;
    // The link names the client connection, which does not exist yet; it is created below under
    // that name.
    const LinkData forward = TestSupport::linkTo(name, tag);
    from.links.insert(forward.linkName, forward);
    feeding.SetTag(from);
    manager.CreateProtocol(feeding.name, feeding.type, feeding);
    feeder = qobject_cast<TestProtocol *>(manager.Protocol(feederName).get());
    TestSupport::await(feeder->Connect());

    ProtocolData data;
    data.name = name;
    data.type = OpcUaClient::kType;
    data.customData = settings;
    // Inserted after the settings, so a "Ip" among them is replaced by url.
    data.customData.insert(QStringLiteral("Ip"), url);
    TagData to;
    to.name = tag;
    to.customData.insert(QStringLiteral("Variable"), node);
    if (two_way) {
        const LinkData back = TestSupport::linkTo(feederName, source);
        to.links.insert(back.linkName, back);
    }
    data.SetTag(to);
    manager.CreateProtocol(name, data.type, data);
    client = static_cast<OpcUaClient *>(manager.Protocol(name).get());
}

QString UaFeederRig::tagValue() const
{
    return TestSupport::await(client->GetProperties()).GetTag(tag).value;
}

bool UaFeederRig::connected() const
{
    return TestSupport::await(client->GetProperties()).status == ConnectionState::Connected;
}

void UaFeederRig::feed(int values)
{
    // Pre-increment keeps numbering across calls: feed(2) twice reports 1, 2, 3, 4.
    for (int i = 0; i < values; ++i)
        feeder->simulateValue(source, QString::number(++fed));
}

void UaFeederRig::onClient(const std::function<void(OpcUaClient &)> &work)
{
    // Capturing work by reference holds because the call blocks until it has run; calling this
    // from the client's own thread would deadlock.
    QMetaObject::invokeMethod(client, [this, &work] { work(*client); }, Qt::BlockingQueuedConnection);
}
