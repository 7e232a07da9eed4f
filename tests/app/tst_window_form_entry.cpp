// What a user types into the report dialog and the connection forms, on a virtual X display
// with a window manager (the xcb platform), with keys and clicks as a person gives them: a
// report renamed onto another report's name is refused and both reports are kept, the
// e-mail settings typed before "Add" go with the new report, and Tab from a masked field
// goes on to the next field without a key reaching the masked one.
// QF_UI_SCREENSHOT_DIR receives a picture of the screen at each step worth looking at.
#include "OnScreenDialogs.h"
#include "ProtocolManager.h"
#include "QuickWindowFixture.h"
#include "TestSupport.h"

namespace {

const QString kConnection = QStringLiteral("Historian");

bool isInside(const QQuickItem *item, const QQuickItem *ancestor)
{
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

} // namespace

class TestWindowFormEntry : public QObject, public OnScreenWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;

    QObject *reportDialog() const { return linksDialog()->property("reportDialog").value<QObject *>(); }

    // An SQL connection with reports on; no database is reached.
    void addSqlConnection()
    {
        viewModel->addNewProtocol("SQL_DATABASE", {{"name", kConnection}, {"DbType", "PostgreSQL"},
                                                   {"Ip", "127.0.0.1"}, {"Port", 9}, {"Database", "plant"},
                                                   {"AiReportsEnabled", true}, {"AiApiKey", "k"},
                                                   {"AiApiUrl", "http://127.0.0.1:9/v1"}});
        QTRY_VERIFY(viewModel->protocolManager()->ProtocolExists(kConnection));
        QVERIFY(viewModel->addProtocolTag(kConnection, "flow"));
    }

    void storeReport(const QString &name, const QString &recipients)
    {
        const QVariantList items{QVariantMap{{"tag", "flow"}, {"enabled", true}}};
        const QVariantMap report{{"reportName", name}, {"reportItems", items}, {"recipientEmails", recipients}};
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, report).value("ok").toBool());
    }

    QVariantMap settings() const
    {
        return TestSupport::await(viewModel->protocolManager()->Protocol(kConnection)->GetProperties()).customData;
    }

    // Report name -> recipients, as stored.
    QMap<QString, QString> storedRecipients() const
    {
        QMap<QString, QString> stored;
        for (const QVariant &config : settings().value("AiReportConfigs").toList())
            stored.insert(config.toMap().value("reportName").toString(),
                          config.toMap().value("recipientEmails").toString());
        return stored;
    }

    void openReportDialog()
    {
        QMetaObject::invokeMethod(linksDialog(), "openForProtocol", Q_ARG(QVariant, kConnection));
        QTRY_VERIFY(visibleItem("configureReportButton"));
        click(visibleItem("configureReportButton"));
        QTRY_VERIFY(reportDialog()->property("opened").toBool());
        QTRY_VERIFY(visibleItem("aiReportTitle"));
    }

    // Replaces the text of an input with keys: select all, then type.
    void retype(QQuickItem *input, const QString &characters)
    {
        QVERIFY(input);
        input->forceActiveFocus();
        QTRY_VERIFY(input->hasActiveFocus());
        QTest::keySequence(window, QKeySequence::SelectAll);
        typeInto(input, characters);
        QTRY_COMPARE(input->property("text").toString(), characters);
    }

    // Types into the masked input, presses Tab and types again: the focus has left the
    // field (for the next one when named) and the masked text is what was typed before Tab.
    void verifyTabLeaves(QQuickItem *masked, QQuickItem *next, const QString &what)
    {
        QVERIFY2(masked, qPrintable(what));
        QCOMPARE(masked->property("echoMode").toInt(), 2); // TextInput.Password
        retype(masked, "secret");
        QTest::keyClick(window, Qt::Key_Tab);
        QTRY_VERIFY2(window->activeFocusItem() && !isInside(window->activeFocusItem(), masked),
                     qPrintable(what + ": the focus stayed in the masked field"));
        if (next)
            QVERIFY2(isInside(window->activeFocusItem(), next),
                     qPrintable(what + ": the focus went to " + window->activeFocusItem()->objectName()));
        shoot("tab_from_" + what);
        for (const char key : {'5', '5', '4'})
            QTest::keyClick(window, key);
        QVERIFY(waitForFrame());
        QCOMPARE(masked->property("text").toString(), "secret");
        QCOMPARE(masked->property("echoMode").toInt(), 2);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The window's own warnings fail the test through the fixture's QML recorder.
        beginOnScreenTests(dataHome, [](QtMsgType, const QString &) { return false; });
        useProgramFont();
    }
    void cleanupTestCase() { endOnScreenTests(); }
    void init()
    {
        openWindow();
        applyRequestedWindowSize();
    }
    void cleanup() { closeWindow(); }

    // B2_rep renamed "A2_rep" in its detail form: "Save report" refuses as "Add" does, and
    // Back and Save store both reports as they were.
    void renameOntoAnotherReportRefused()
    {
        addSqlConnection();
        storeReport("A2_rep", "a@plant.test");
        storeReport("B2_rep", "b@plant.test");
        openReportDialog();
        QCOMPARE(reportDialog()->property("selectedReportName").toString(), "B2_rep");
        click(visibleItem("configureSelectedButton"));
        QTRY_VERIFY(visibleItem("reportNameField"));
        retype(visibleItem("reportNameField"), "A2_rep");
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("aiReportSaveError"));
        QCOMPARE(visibleItem("aiReportSaveError")->property("text").toString(),
                 "A report with this name already exists.");
        verifyShownWhole(visibleItem("aiReportSaveError"), "the refusal");
        QVERIFY(visibleItem("aiReportDetailForm"));
        shoot("report_rename_refused");
        QCOMPARE(reportDialog()->property("reportNames").toStringList(), (QStringList{"A2_rep", "B2_rep"}));

        click(visibleItem("aiReportBackButton"));
        QTRY_VERIFY(visibleItem("aiReportSaveButton"));
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        const QMap<QString, QString> expected{{"A2_rep", "a@plant.test"}, {"B2_rep", "b@plant.test"}};
        QCOMPARE(storedRecipients(), expected);
    }

    // The e-mail settings typed on the first page, then a new report added: they stay in
    // the fields, go with the new report and are stored by "Save".
    void typedEmailSettingsKeptAcrossAdd()
    {
        addSqlConnection();
        storeReport("Daily", "ops@plant.test");
        openReportDialog();
        retype(visibleItem("senderEmailField"), "reports@plant.test");
        retype(visibleItem("senderPasswordField"), "pw55");
        retype(visibleItem("smtpHostField"), "smtp.plant.test");
        retype(visibleItem("smtpPortField"), "2525");
        typeInto(visibleItem("newReportNameField"), "Shift");
        click(visibleItem("addReportButton"));
        QTRY_VERIFY(visibleItem("aiReportDetailForm"));
        click(visibleItem("aiReportBackButton"));
        QTRY_VERIFY(visibleItem("senderEmailField"));
        const QList<std::pair<const char *, QString>> shown{{"senderEmailField", "reports@plant.test"},
                                                           {"senderPasswordField", "pw55"},
                                                           {"smtpHostField", "smtp.plant.test"},
                                                           {"smtpPortField", "2525"}};
        for (const auto &[field, text] : shown)
            QCOMPARE(visibleItem(field)->property("text").toString(), text);
        shoot("report_email_after_add");
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());

        const QVariantMap stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Shift");
        QCOMPARE(stored.value("AiReportEmail").toString(), "reports@plant.test");
        QCOMPARE(stored.value("AiReportEmailPassword").toString(), "pw55");
        QCOMPARE(stored.value("AiReportEmailSmtpHost").toString(), "smtp.plant.test");
        QCOMPARE(stored.value("AiReportEmailSmtpPort").toInt(), 2525);
        QCOMPARE(stored.value("AiReportConfigs").toList().size(), 2);
    }

    // Every masked field of the connection forms: Tab goes on to the next field, and keys
    // typed then never reach the masked text. The "Show" button is clicked, not tabbed to.
    void tabLeavesMaskedFormField_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("next");
        QTest::newRow("SQL password") << "SQL_DATABASE" << QVariantMap{{"name", "Db"}} << "Pass" << "Timeout";
        QTest::newRow("AI provider API key") << "SQL_DATABASE" << QVariantMap{{"name", "Db"}, {"AiReportsEnabled", true}}
                                             << "AiApiKey" << "AiApiUrl";
        QTest::newRow("MQTT password") << "MQTT" << QVariantMap{{"name", "Broker"}} << "Pass" << "";
        QTest::newRow("REST password") << "REST_API_CLIENT" << QVariantMap{{"name", "Api"}} << "Pass"
                                       << "AuthEndpoint";
        QTest::newRow("OPC UA password") << "OPC_UA_CLIENT" << QVariantMap{{"name", "Ua"}} << "Pass"
                                         << "CertificatePath";
    }

    void tabLeavesMaskedFormField()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, values);
        QFETCH(QString, key);
        QFETCH(QString, next);
        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, values.value("name")),
                                  Q_ARG(QVariant, type), Q_ARG(QVariant, values));
        QTRY_VERIFY(itemsNamed(item("field_" + key), "textInput").value(0));
        QQuickItem *masked = itemsNamed(item("field_" + key), "textInput").value(0);
        QQuickItem *following = next.isEmpty() ? nullptr : item("field_" + next);
        QVERIFY(next.isEmpty() || following);
        verifyTabLeaves(masked, following, QString(QTest::currentDataTag()).replace(u' ', u'_'));
        if (QTest::currentTestFailed())
            return;
        if (following && !itemsNamed(following, "textInput").isEmpty()
            && itemsNamed(following, "textInput").first()->isVisible())
            QVERIFY(itemsNamed(following, "textInput").first()->property("text").toString().endsWith("554"));
        QMetaObject::invokeMethod(wizard(), "close");
    }

    // The report dialog's sender password: Tab goes on to the SMTP host.
    void tabLeavesTheSenderPassword()
    {
        addSqlConnection();
        storeReport("Daily", "ops@plant.test");
        openReportDialog();
        verifyTabLeaves(visibleItem("senderPasswordField"), visibleItem("smtpHostField"), "sender_password");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(visibleItem("smtpHostField")->property("text").toString(), "554");
        QCOMPARE(reportDialog()->property("draftSenderPassword").toString(), "secret");
        QCOMPARE(reportDialog()->property("draftSmtpHost").toString(), "554");
        // Cancel asks nothing: no report was made.
        click(visibleItem("aiReportCancelButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
    }
};

QTEST_MAIN(TestWindowFormEntry)
#include "tst_window_form_entry.moc"
