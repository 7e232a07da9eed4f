// What a user types into the report dialog and the connection forms, on a virtual X display
// with a window manager (the xcb platform), with keys and clicks as a person gives them: a
// report renamed onto another report's name is refused and both reports are kept, the
// e-mail settings typed before "Add" go with the new report, a masked field shows and hides
// its text from the keyboard and Tab from it goes on to the next field without a key
// reaching the masked one, Tab into a filled field selects its text so that typing replaces
// it, and every control that takes the focus shows it.
// QF_UI_SCREENSHOT_DIR receives a picture of the screen at each step worth looking at.
#include <QQuickItemGrabResult>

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

    // Types into the masked input, shows and hides its text from the keyboard, presses Tab
    // and types again: the focus has left the field (for the next one when named) and the
    // masked text is what was typed before Tab.
    void verifyTabLeaves(QQuickItem *masked, QQuickItem *next, const QString &what)
    {
        QVERIFY2(masked, qPrintable(what));
        QCOMPARE(masked->property("echoMode").toInt(), 2); // TextInput.Password
        retype(masked, "secret");
        const QKeySequence reveal(QStringLiteral("Ctrl+Shift+H"));
        QTest::keySequence(window, reveal);
        QTRY_COMPARE(masked->property("echoMode").toInt(), 0); // TextInput.Normal
        QVERIFY(masked->hasActiveFocus());
        QCOMPARE(masked->property("text").toString(), "secret");
        shoot("revealed_" + what);
        QTest::keySequence(window, reveal);
        QTRY_COMPARE(masked->property("echoMode").toInt(), 2);
        QCOMPARE(masked->property("text").toString(), "secret");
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

    // The connection form of that type with the values, laid out, as a form is before a
    // person reaches for it.
    void openForm(const QString &type, const QVariantMap &values)
    {
        QMetaObject::invokeMethod(wizard(), "openForEdit", Q_ARG(QVariant, values.value("name")),
                                  Q_ARG(QVariant, type), Q_ARG(QVariant, values));
        QTRY_VERIFY(itemsNamed(item("field_name"), "textInput").value(0));
        settle();
    }

    // The item as drawn now, alone.
    QImage look(QQuickItem *target)
    {
        waitForFrame();
        const QSharedPointer<QQuickItemGrabResult> grab = target->grabToImage();
        if (!grab)
            return QImage();
        // The image is there before the render thread has posted its last event to the
        // result: the result lives until that event has come.
        bool ready = false;
        QObject::connect(grab.data(), &QQuickItemGrabResult::ready, grab.data(), [&ready] { ready = true; });
        if (!QTest::qWaitFor([&ready] { return ready; }, 5000))
            return QImage();
        return grab->image();
    }

    // Pixels that differ clearly (by 80 or more in a colour channel) between two looks of
    // one item; -1 when the looks differ in size.
    static int differingPixels(const QImage &first, const QImage &second)
    {
        if (first.size() != second.size() || first.isNull())
            return -1;
        int differing = 0;
        for (int y = 0; y < first.height(); ++y) {
            for (int x = 0; x < first.width(); ++x) {
                const QColor a = first.pixelColor(x, y);
                const QColor b = second.pixelColor(x, y);
                if (qMax(qMax(qAbs(a.red() - b.red()), qAbs(a.green() - b.green())), qAbs(a.blue() - b.blue())) >= 80)
                    ++differing;
            }
        }
        return differing;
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
        openForm(type, values);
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

    // Tab into a field with a value, from either side, then typing: the typed value
    // replaces the old one (text fields and spin boxes), as in desktop line edits.
    void tabIntoFilledFieldReplaces_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("into");
        QTest::addColumn<QString>("typed");
        const QVariantMap sql{{"name", "Db"}, {"Ip", "10.0.0.5"}, {"Database", "plant"}, {"Timeout", 60000}};
        QTest::newRow("SQL timeout, Tab") << "SQL_DATABASE" << sql << "Pass" << int(Qt::Key_Tab) << "Timeout"
                                          << "5000";
        QTest::newRow("SQL host, Shift+Tab") << "SQL_DATABASE" << sql << "Port" << int(Qt::Key_Backtab) << "Ip"
                                             << "10.0.0.9";
        QTest::newRow("MQTT port, Tab") << "MQTT" << QVariantMap{{"name", "Broker"}, {"Ip", "127.0.0.1"}} << "Ip"
                                        << int(Qt::Key_Tab) << "Port" << "8883";
    }

    void tabIntoFilledFieldReplaces()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, values);
        QFETCH(QString, from);
        QFETCH(int, key);
        QFETCH(QString, into);
        QFETCH(QString, typed);
        openForm(type, values);
        QVERIFY(item("field_" + from) && item("field_" + into));
        // A field's input: its text field, or the text of its spin box.
        const auto input = [this](const QString &key) {
            QQuickItem *spin = itemsNamed(item("field_" + key), "spinBox").value(0);
            if (spin && spin->isVisible())
                return spin->property("contentItem").value<QQuickItem *>();
            return itemsNamed(item("field_" + key), "textInput").value(0);
        };
        QQuickItem *target = input(into);
        QVERIFY(target);
        const QString before = target->property("text").toString();
        QVERIFY(!before.isEmpty());
        input(from)->forceActiveFocus();
        QTRY_VERIFY(input(from)->hasActiveFocus());
        QTest::keyClick(window, Qt::Key(key), key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QTRY_VERIFY(target->hasActiveFocus());
        QCOMPARE(target->property("selectedText").toString(), before);
        shoot("tab_into_" + into);
        for (const QChar character : typed)
            QTest::keyClick(window, character.toLatin1());
        QTRY_COMPARE(target->property("text").toString(), typed);
        // Taken by the form once the field is left.
        QTest::keyClick(window, Qt::Key_Tab);
        QTRY_COMPARE(target->property("text").toString(), typed);
        QMetaObject::invokeMethod(wizard(), "close");
    }

    // Tab goes round the whole form; every control that takes the focus shows it: its look
    // with the focus differs from its look without, in a mark at least half as long as its
    // outline (the switches' faint style mark was a sixth of it).
    void focusShowsOnEveryControl_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("values");
        QTest::newRow("MQTT") << "MQTT" << QVariantMap{{"name", "Broker"}, {"Ip", "127.0.0.1"}};
        QTest::newRow("SQL with reports") << "SQL_DATABASE"
                                          << QVariantMap{{"name", "Db"}, {"AiReportsEnabled", true}};
    }

    void focusShowsOnEveryControl()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, values);
        openForm(type, values);
        QQuickItem *first = itemsNamed(item("field_name"), "textInput").value(0);
        first->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(first->hasActiveFocus());
        QList<QQuickItem *> chain;
        QList<QImage> focusedLooks;
        QStringList unmarked;
        QStringList kinds;
        for (int step = 0; step < 40; ++step) {
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            // A spin box's text takes the focus for the box.
            QQuickItem *control = focused->parentItem() && focused->parentItem()->objectName() == "spinBox"
                                      ? focused->parentItem()
                                      : focused;
            if (!chain.isEmpty() && control == chain.first())
                break;
            if (!chain.isEmpty()) {
                const int marked = differingPixels(focusedLooks.last(), look(chain.last()));
                const QSizeF size = chain.last()->size();
                if (marked < size.width() + size.height())
                    unmarked.append(QStringLiteral("%1 (%2 pixels)").arg(chain.last()->objectName()).arg(marked));
            }
            chain.append(control);
            kinds.append(control->objectName());
            focusedLooks.append(look(control));
            if (control->objectName() == "switch")
                shoot(QStringLiteral("focus_on_switch_%1").arg(type));
            QTest::keyClick(window, Qt::Key_Tab);
        }
        QVERIFY2(kinds.contains("switch"), qPrintable(kinds.join(u' ')));
        QVERIFY2(unmarked.isEmpty(), qPrintable(unmarked.join(u'\n')));
        QMetaObject::invokeMethod(wizard(), "close");
    }
};

QTEST_MAIN(TestWindowFormEntry)
#include "tst_window_form_entry.moc"
