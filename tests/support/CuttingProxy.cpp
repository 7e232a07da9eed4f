#include "CuttingProxy.h"

#include <QHostAddress>

CuttingProxy::CuttingProxy(quint16 peer_port) : peerPort_(peer_port)
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        cut();
        client_.reset(server_.nextPendingConnection());
        client_->setParent(nullptr);
        ++connections_;
        held_ = swallowing_ = false;
        waiting_.clear();
        peer_ = std::make_unique<QTcpSocket>();
        connect(peer_.get(), &QTcpSocket::connected, this, [this] { forwardFromClient(); });
        connect(peer_.get(), &QTcpSocket::readyRead, this, [this] {
            if (client_)
                client_->write(peer_->readAll());
        });
        connect(peer_.get(), &QTcpSocket::disconnected, this, [this] {
            if (client_)
                client_->disconnectFromHost();
        });
        connect(client_.get(), &QTcpSocket::readyRead, this, [this] { forwardFromClient(); });
        connect(client_.get(), &QTcpSocket::disconnected, this, [this] {
            if (peer_)
                peer_->disconnectFromHost();
        });
        peer_->connectToHost(QHostAddress::LocalHost, peerPort_);
    });
}

void CuttingProxy::forwardFromClient()
{
    if (!client_ || !peer_)
        return;
    const QByteArray data = client_->readAll();
    if (swallowing_)
        return;
    waiting_ += data;
    if (held_ || peer_->state() != QAbstractSocket::ConnectedState)
        return;
    peer_->write(waiting_);
    waiting_.clear();
}

void CuttingProxy::release()
{
    held_ = false;
    forwardFromClient();
}

void CuttingProxy::cut()
{
    // Let go of later, outside the signal that may be running on them.
    if (client_) {
        client_->disconnect(this);
        client_->abort();
        client_.release()->deleteLater();
    }
    if (peer_) {
        peer_->disconnect(this);
        peer_->abort();
        peer_.release()->deleteLater();
    }
}
