// Why an OPC UA client's write failed: only the server's answer refuses a value; the
// channel or the session gone before the value reached the server, or its answer lost with
// the channel, is the session's end.
#include <QtTest>

#include "UaWriteFailure.h"

Q_DECLARE_METATYPE(UaWriteFailure::Cause)

class TestUaWriteFailure : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void causes_data()
    {
        QTest::addColumn<bool>("typeRead"); // the data type read before the write, else the write
        QTest::addColumn<quint32>("status");
        QTest::addColumn<bool>("flag"); // type read: the session still up; write: unanswered
        QTest::addColumn<UaWriteFailure::Cause>("cause");
        using C = UaWriteFailure::Cause;
        QTest::newRow("read: unknown node") << true << quint32(UA_STATUSCODE_BADNODEIDUNKNOWN) << true << C::Refused;
        QTest::newRow("read: channel closed") << true << quint32(UA_STATUSCODE_BADSECURECHANNELCLOSED) << true
                                              << C::SessionGone;
        QTest::newRow("read: connection closed") << true << quint32(UA_STATUSCODE_BADCONNECTIONCLOSED) << true
                                                 << C::SessionGone;
        QTest::newRow("read: not connected") << true << quint32(UA_STATUSCODE_BADSERVERNOTCONNECTED) << true
                                             << C::SessionGone;
        QTest::newRow("read: session unknown to the server")
            << true << quint32(UA_STATUSCODE_BADSESSIONIDINVALID) << true << C::SessionGone;
        QTest::newRow("read: session closed") << true << quint32(UA_STATUSCODE_BADSESSIONCLOSED) << true
                                              << C::SessionGone;
        // A session on its way down fails what it has with whatever status it has.
        QTest::newRow("read: time-out of a closing session") << true << quint32(UA_STATUSCODE_BADTIMEOUT) << false
                                                             << C::SessionGone;
        QTest::newRow("write: refused type") << false << quint32(UA_STATUSCODE_BADTYPEMISMATCH) << false << C::Refused;
        QTest::newRow("write: not writable") << false << quint32(UA_STATUSCODE_BADNOTWRITABLE) << false << C::Refused;
        QTest::newRow("write: answer lost with the channel")
            << false << quint32(UA_STATUSCODE_BADSECURECHANNELCLOSED) << true << C::AnswerLost;
        QTest::newRow("write: given up by the library") << false << quint32(UA_STATUSCODE_BADTIMEOUT) << true
                                                        << C::AnswerLost;
        QTest::newRow("write: session unknown to the server")
            << false << quint32(UA_STATUSCODE_BADSESSIONIDINVALID) << false << C::SessionGone;
        QTest::newRow("write: not sent, not connected")
            << false << quint32(UA_STATUSCODE_BADSERVERNOTCONNECTED) << false << C::SessionGone;
    }
    void causes()
    {
        QFETCH(bool, typeRead);
        QFETCH(quint32, status);
        QFETCH(bool, flag);
        QFETCH(UaWriteFailure::Cause, cause);
        QCOMPARE(typeRead ? UaWriteFailure::ofTypeRead(status, flag) : UaWriteFailure::ofWrite(status, flag), cause);
    }
};

QTEST_GUILESS_MAIN(TestUaWriteFailure)
#include "tst_ua_write_failure.moc"
