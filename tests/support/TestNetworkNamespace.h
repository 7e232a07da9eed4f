// A network namespace made by a test, joined to the test's own namespace by a veth pair on
// a /30 of the benchmarking range 198.18.0.0/15: the test's end has the first host
// address, the namespace's end the second. Names and subnet are unique per run so that
// tests running at the same time do not meet. Everything is removed when the object goes.
// Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) and iproute2; create() says why it could not.
// Thread: the test's main thread; runInside() runs its work on a helper thread that has
// joined the namespace.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class TestNetworkNamespace
{
public:
    TestNetworkNamespace() = default;
    ~TestNetworkNamespace();
    TestNetworkNamespace(const TestNetworkNamespace &) = delete;
    TestNetworkNamespace &operator=(const TestNetworkNamespace &) = delete;

    // Creates the namespace and the veth pair; false with the reason in why.
    bool create(QString *why);
    void remove();

    QString name() const { return name_; }
    QString subnet() const { return subnet_; }
    QString hostAddress() const { return hostAddress_; }
    QString peerAddress() const { return peerAddress_; }

    // Starts a program inside the namespace (through "ip netns exec"), channels merged.
    std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments) const;
    // Runs work on a thread that has joined the namespace and waits for it: sockets it
    // opens (listeners included) belong to the namespace for their whole life.
    bool runInside(const std::function<void()> &work) const;

private:
    static bool ip(const QStringList &arguments, QString *output = nullptr);

    QString name_;
    QString hostLink_;
    QString subnet_;
    QString hostAddress_;
    QString peerAddress_;
};
