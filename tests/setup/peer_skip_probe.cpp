// A test program whose one test needs a peer that is never there; run by tst_peer_skip.
#include <QtTest>

#include "TestSupport.h"

class PeerSkipProbe : public QObject
{
    Q_OBJECT

private slots:
    void needsAPeer() { QF_SKIP_PEER(QStringLiteral("the probe's server is not installed")); }
};

QTEST_GUILESS_MAIN(PeerSkipProbe)
#include "peer_skip_probe.moc"
