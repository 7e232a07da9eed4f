// The peers a whole report cycle reaches besides its database: a real SMTP server over
// STARTTLS, whose certificate comes from a CA the test trusts, and a stand-in of the hosted
// language model on loopback that answers every request with the given reply.
// Thread: the test's main thread only.
#pragma once

#include <QtTest>
#include <memory>

#include "HttpTestServer.h"
#include "SmtpTestServer.h"
#include "TestCertificates.h"

namespace ReportCyclePeers {

// Null, with the test failed, when it does not start.
inline std::unique_ptr<SmtpTestServer> startMailServer(const TestCertificates &certificates)
{
    auto server = std::make_unique<SmtpTestServer>();
    SmtpTestServer::Options options;
    options.certificatePath = certificates.serverCertificatePath();
    options.keyPath = certificates.serverKeyPath();
    const QString error = server->start(options);
    if (!error.isEmpty()) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return nullptr;
    }
    return server;
}

inline std::unique_ptr<HttpTestServer> startModel(const QByteArray &reply)
{
    auto model = std::make_unique<HttpTestServer>();
    if (!model->listen()) {
        QTest::qFail("the language-model stand-in does not listen", __FILE__, __LINE__);
        return nullptr;
    }
    model->handler = [reply](const HttpTestRequest &) { return HttpTestResponse::json(reply); };
    return model;
}

// The stand-in stops listening before either goes.
inline void stop(std::unique_ptr<SmtpTestServer> &mail_server, std::unique_ptr<HttpTestServer> &model)
{
    if (model)
        model->close();
    model.reset();
    mail_server.reset();
}

} // namespace ReportCyclePeers
