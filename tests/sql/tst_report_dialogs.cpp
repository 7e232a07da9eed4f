// The AI report dialogs in the real window with the real view model and an SQL connection to
// a private PostgreSQL server: opened from the links dialog's "Configure report", a report
// added, edited, stored, a second one stored, switched and deleted, each checked in the
// connection's settings; several reports made in one visit all stored; closing with reports
// not stored asks first; the popup's own refusals as shown.
#include <QSqlDatabase>

#include "../app/QuickWindowFixture.h"
#include "PostgresServer.h"
#include "ProtocolManager.h"
#include "TestSupport.h"

namespace {
// Name of the SQL connection that every test creates in init, opens the links dialog for, and
// reads stored report settings from.
const QString kConnection = QStringLiteral("Historian");
} // namespace

// Each test gets a freshly loaded window and a newly added connection with three tags. The
// PostgreSQL server is started once for the whole test case and shared by every test.
class TestReportDialogs : public QObject, public QuickWindowFixture
{
    Q_OBJECT
    QTemporaryDir dataHome;
    // Created in initTestCase and destroyed in cleanupTestCase only after endQuickTests, so it
    // outlives every window loaded in between.
    std::unique_ptr<PostgresServer> server;

    // Reached through the links dialog's "reportDialog" property, so it is only meaningful while
    // the window is loaded.
    QObject *reportDialog() const { return linksDialog()->property("reportDialog").value<QObject *>(); }

    // Awaits the connection's properties from the protocol manager and returns their customData.
    // This is where the AiReport* keys are checked, so it shows what was actually stored rather
    // than what the popup displays.
    QVariantMap settings() const
    {
        return TestSupport::await(viewModel->protocolManager()->Protocol(kConnection)->GetProperties()).customData;
    }

    // String form of a report dialog property. The comparisons to saveError, selectedReportName
    // and reportName go through this.
    QString property(const char *name) const { return reportDialog()->property(name).toString(); }

    // The scrolling body of the detail form.
    QQuickItem *detailBody() const { return visibleItems(visibleItem("aiReportDetailForm"), "reportFormBody").value(0); }

    // Scrolls a Flickable (or a ScrollView's) to its end, so that a screenshot shows its
    // last fields.
    void scrollToEnd(QQuickItem *view)
    {
        QVERIFY(view);
        // A Flickable is used as it is. For anything else, such as a ScrollView, its contentItem
        // is taken as the flickable.
        auto *flickable = view->inherits("QQuickFlickable") ? view : view->property("contentItem").value<QQuickItem *>();
        QVERIFY(flickable);
        // Fields shown a moment ago may still be laid out: the end is asked until it holds.
        int held = 0;
        QTRY_VERIFY([&] {
            // The furthest contentY, clamped at zero. For example, a content height of 900 in a
            // 600-high view gives 300, and content shorter than the view gives 0.
            const qreal end = qMax<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
            // Both sides are shifted by one because qFuzzyCompare cannot compare against zero, and
            // an end of 0 is common when nothing overflows.
            if (qFuzzyCompare(flickable->property("contentY").toReal() + 1, end + 1))
                return ++held >= 3;
            // Not at the end yet: jump there and restart the count, since the content height may
            // still be changing.
            flickable->setProperty("contentY", end);
            held = 0;
            return false;
        }());
    }

    void openReportDialog()
    {
        // Opens the links dialog for the test connection. aiReportEnabled must then be true
        // because init stored AiReportsEnabled on the connection.
        QMetaObject::invokeMethod(linksDialog(), "openForProtocol", Q_ARG(QVariant, kConnection));
        QTRY_VERIFY(linksDialog()->property("visible").toBool());
        QVERIFY(linksDialog()->property("aiReportEnabled").toBool());
        QTRY_VERIFY(visibleItem("configureReportButton"));
        shoot("links_dialog");
        // "Configure report" opens the report dialog. Both its visibility and its title item are
        // waited for before the caller goes on.
        click(visibleItem("configureReportButton"));
        QTRY_VERIFY(reportDialog()->property("visible").toBool());
        QTRY_VERIFY(visibleItem("aiReportTitle"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Must run before the server is started, and is undone in cleanupTestCase in the reverse
        // order.
        beginQuickTests(dataHome);
        server = std::make_unique<PostgresServer>();
        // An empty result means the server is up. Any other text is the reason the whole test case
        // is skipped.
        const QString skip = server->startForTests();
        if (!skip.isEmpty())
            QF_SKIP_PEER(skip);
    }

    void cleanupTestCase()
    {
        endQuickTests();
        server.reset();
    }

    void init()
    {
        // A new window for every test, so state from one test's dialogs does not carry over into
        // the next.
        loadWindow();
        applyRequestedWindowSize();
        // The server's connection settings are extended with the connection name, AI reports
        // switched on, an API key and a loopback API URL.
        QVariantMap connection = server->connectionSettings();
        connection.insert({{"name", kConnection}, {"AiReportsEnabled", true}, {"AiApiKey", "k"},
                           {"AiApiUrl", "http://127.0.0.1:9/v1"}});
        viewModel->addNewProtocol("SQL_DATABASE", connection);
        // The protocol is added asynchronously, so its existence is polled for before its
        // properties are read.
        QTRY_VERIFY(viewModel->protocolManager()->ProtocolExists(kConnection));
        auto protocol = viewModel->protocolManager()->Protocol(kConnection);
        ProtocolData data = TestSupport::await(protocol->GetProperties());
        // Three tags in this order. The tests rely on tag check 0 being flow, 1 being level and 2
        // being pressure.
        for (const char *tag_name : {"flow", "level", "pressure"}) {
            TagData tag;
            tag.name = tag_name;
            data.SetTag(tag);
        }
        data.modified = true;
        TestSupport::await(protocol->SetProtocolData(data));
    }

    void cleanup()
    {
        unloadWindow();
    }

    // A full round trip through the popup: adding, editing, saving, switching the active report
    // and deleting, each checked against the stored settings.
    void createEditSwitchAndDeleteReports()
    {
        openReportDialog();
        shoot("report_list_empty");
        // With no report yet, configure, delete, save and the sender field are all disabled.
        QVERIFY(!visibleItem("configureSelectedButton")->isEnabled());
        QVERIFY(!visibleItem("deleteSelectedButton")->isEnabled());
        QVERIFY(!visibleItem("aiReportSaveButton")->isEnabled());
        QVERIFY(!visibleItem("senderEmailField")->isEnabled());

        // Adding without a name is refused with a saveError and no report is created.
        click(visibleItem("addReportButton"));
        QTRY_COMPARE(property("saveError"), "Enter a name for the new report.");

        // A new report opens in the detail form with a row per tag of the connection.
        typeInto(visibleItem("newReportNameField"), "Shift");
        click(visibleItem("addReportButton"));
        QTRY_VERIFY(visibleItem("aiReportDetailForm"));
        // tagRows holds one row per connection tag, 3 here, and the form shows one enabled check
        // per row.
        QCOMPARE(reportDialog()->property("tagRows").toList().size(), 3);
        const QList<QQuickItem *> checks = visibleItems(visibleItem("aiReportDetailForm"), "tagEnabledCheck");
        QCOMPARE(checks.size(), 3);
        click(checks.at(1)); // level
        // Clicking the second check enables row 1, which is the level tag.
        QTRY_VERIFY(reportDialog()->property("tagRows").toList().at(1).toMap().value("enabled").toBool());
        typeInto(visibleItem("recipientsArea"), "ops@plant.test");
        shoot("report_detail");
        scrollToEnd(detailBody());
        shoot("report_detail_end");
        // Staging leaves the detail form for the list view, where the sender and SMTP fields
        // appear.
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("senderEmailField"));
        typeInto(visibleItem("senderEmailField"), "me@plant.test");
        typeInto(visibleItem("smtpHostField"), "smtp.plant.test");
        shoot("report_list");
        scrollToEnd(visibleItem("reportListScroll"));
        shoot("report_list_end");
        click(visibleItem("aiReportSaveButton"));
        // Save stores the data and closes the popup, so the settings below are read only after it
        // is hidden.
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());

        QVariantMap stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Shift");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"level"});
        QCOMPARE(stored.value("AiReportRecipientEmails").toString(), "ops@plant.test");
        // Only a host was typed, yet the stored SMTP value pairs it with port 587.
        QCOMPARE(stored.value("AiReportEmailSmtp").toString(), "smtp.plant.test:587");

        // A second report, then the first made active again, then the active one deleted.
        openReportDialog();
        // Reopening preselects the active report and restores the sender address saved with it.
        QCOMPARE(property("selectedReportName"), "Shift");
        QCOMPARE(property("draftSenderEmail"), "me@plant.test");
        typeInto(visibleItem("newReportNameField"), "Week");
        click(visibleItem("addReportButton"));
        QTRY_VERIFY(visibleItem("aiReportStageButton"));
        // Set directly rather than picked from the combo. "Custom" brings up the custom days
        // field.
        reportDialog()->setProperty("frequency", "Custom");
        QTRY_VERIFY(visibleItem("customDaysField"));
        scrollToEnd(detailBody());
        shoot("report_detail_custom");
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("aiReportSaveButton"));
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        // Saving while the new report is selected makes it the active report.
        QCOMPARE(settings().value("AiReportActiveName").toString(), "Week");

        openReportDialog();
        // Switching the selection and saving, with no other change, restores Shift as the active
        // report together with its single level tag.
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "Shift"));
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        QCOMPARE(settings().value("AiReportActiveName").toString(), "Shift");
        QCOMPARE(settings().value("AiReportTags").toList(), QVariantList{"level"});

        openReportDialog();
        // The queued answer confirms the delete prompt that comes next.
        prompts->answers = {QMessageBox::Yes};
        click(visibleItem("deleteSelectedButton"));
        // Deletion is stored at once, without Save. Week becomes active, its tag list is empty,
        // and one stored config remains.
        QTRY_COMPARE(property("selectedReportName"), "Week");
        stored = settings();
        QCOMPARE(stored.value("AiReportActiveName").toString(), "Week");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList());
        QCOMPARE(stored.value("AiReportConfigs").toList().size(), 1);

        // A report added in the popup but never stored leaves the list; the stored one stays.
        typeInto(visibleItem("newReportNameField"), "Draft");
        click(visibleItem("addReportButton"));
        // The back button returns to the list without staging the draft, which stays selected.
        QTRY_VERIFY(visibleItem("aiReportBackButton"));
        click(visibleItem("aiReportBackButton"));
        QTRY_VERIFY(visibleItem("deleteSelectedButton"));
        QCOMPARE(property("selectedReportName"), "Draft");
        prompts->answers = {QMessageBox::Yes};
        click(visibleItem("deleteSelectedButton"));
        // Deleting an unstored draft only removes it from the popup's list. No error is raised,
        // Week is selected again, and the stored count stays at 1.
        QTRY_COMPARE(reportDialog()->property("reportConfigs").toList().size(), 1);
        QCOMPARE(property("saveError"), "");
        QCOMPARE(property("selectedReportName"), "Week");
        QCOMPARE(visibleItem("reportCombo")->property("displayText").toString(), "Week");
        QCOMPARE(settings().value("AiReportConfigs").toList().size(), 1);
        click(visibleItem("aiReportCancelButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
    }

    // Reports added one after the other in one visit are all stored by "Save", the selected
    // one becoming the active report; and survive export and import with the connection.
    void everyReportMadeIsStored()
    {
        // Each pass creates one report, enables a single tag (flow for A, pressure for B), sets a
        // recipient and stages it. Nothing is stored until the Save after the loop.
        openReportDialog();
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B")}) {
            typeInto(visibleItem("newReportNameField"), name);
            click(visibleItem("addReportButton"));
            QTRY_VERIFY(visibleItem("aiReportStageButton"));
            const QList<QQuickItem *> checks = visibleItems(visibleItem("aiReportDetailForm"), "tagEnabledCheck");
            QCOMPARE(checks.size(), 3);
            click(checks.at(name == "A" ? 0 : 2));
            typeInto(visibleItem("recipientsArea"), name.toLower() + "@plant.test");
            click(visibleItem("aiReportStageButton"));
            QTRY_VERIFY(visibleItem("aiReportSaveButton"));
        }
        // Both staged reports are held by the popup before anything is saved.
        QCOMPARE(reportDialog()->property("reportConfigs").toList().size(), 2);
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());

        const QVariantMap stored = settings();
        const QVariantList configs = stored.value("AiReportConfigs").toList();
        QCOMPARE(configs.size(), 2);
        // Stored in the order they were made. B was selected last, so it is the active report and
        // its pressure tag is stored as the active tags.
        QCOMPARE(configs.at(0).toMap().value("reportName").toString(), "A");
        QCOMPARE(configs.at(0).toMap().value("recipientEmails").toString(), "a@plant.test");
        QCOMPARE(configs.at(1).toMap().value("reportName").toString(), "B");
        QCOMPARE(configs.at(1).toMap().value("recipientEmails").toString(), "b@plant.test");
        QCOMPARE(stored.value("AiReportActiveName").toString(), "B");
        QCOMPARE(stored.value("AiReportTags").toList(), QVariantList{"pressure"});

        // Export, workspace reset and import must bring the connection back with both reports.
        const QJsonObject exported = viewModel->protocolManager()->ExportConfig();
        viewModel->resetWorkspace();
        viewModel->protocolManager()->ImportConfig(exported);
        QTRY_VERIFY(viewModel->protocolManager()->ProtocolExists(kConnection));
        QCOMPARE(settings().value("AiReportConfigs").toList().size(), 2);

        // Opened again, both are listed and nothing is waiting to be saved.
        openReportDialog();
        QCOMPARE(reportDialog()->property("reportConfigs").toList().size(), 2);
        // Reopening after the import leaves nothing unsaved, so closing adds no message box to the
        // recorded count.
        const int before = prompts->boxes.size();
        click(visibleItem("aiReportCancelButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        QCOMPARE(prompts->boxes.size(), before);
    }

    // A stored report renamed in the detail form, staged and saved, is stored once, under its
    // new name and in its old place; a stored report renamed and deleted before the save
    // is deleted under the name it is stored under.
    void renamedReportStoredOnce()
    {
        // Two reports, each with flow enabled, are stored directly through the view model so that
        // they exist before the popup opens.
        for (const char *name : {"A_rep", "B_rep"}) {
            const QVariantList items{QVariantMap{{"tag", "flow"}, {"enabled", true}}};
            const QVariantMap report{{"reportName", name}, {"reportItems", items}};
            QVERIFY(viewModel->saveProtocolReportConfig(kConnection, report).value("ok").toBool());
        }
        openReportDialog();
        // The stored A_rep is selected and opened in the detail form.
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "A_rep"));
        click(visibleItem("configureSelectedButton"));
        QTRY_VERIFY(visibleItem("reportNameField"));
        QQuickItem *field = visibleItem("reportNameField");
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        // Selecting all first makes the typed name replace A_rep instead of being appended to it.
        QTest::keySequence(window, QKeySequence::SelectAll);
        typeInto(field, "A2_rep");
        QTRY_COMPARE(property("reportName"), "A2_rep");
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("aiReportSaveButton"));
        // After staging, the renamed report keeps its first place and no second entry appears.
        QCOMPARE(reportDialog()->property("reportNames").toStringList(), (QStringList{"A2_rep", "B_rep"}));
        click(visibleItem("aiReportSaveButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());

        // Reads the stored report names in stored order, directly from the connection's settings.
        const auto storedNames = [this] {
            QStringList names;
            for (const QVariant &config : settings().value("AiReportConfigs").toList())
                names.append(config.toMap().value("reportName").toString());
            return names;
        };
        // Stored once, under its new name and in its old position, and made active.
        QCOMPARE(storedNames(), (QStringList{"A2_rep", "B_rep"}));
        QCOMPARE(settings().value("AiReportActiveName").toString(), "A2_rep");
        openReportDialog();
        QCOMPARE(reportDialog()->property("reportNames").toStringList(), (QStringList{"A2_rep", "B_rep"}));

        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "B_rep"));
        click(visibleItem("configureSelectedButton"));
        QTRY_VERIFY(visibleItem("reportNameField"));
        // Renamed through the property and staged but not saved, so it is still stored as B_rep.
        reportDialog()->setProperty("reportName", "B2_rep");
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("deleteSelectedButton"));
        // The list shows the new name, but deletion must remove the entry stored under B_rep,
        // leaving only A2_rep in storage.
        QCOMPARE(property("selectedReportName"), "B2_rep");
        prompts->answers = {QMessageBox::Yes};
        click(visibleItem("deleteSelectedButton"));
        QTRY_COMPARE(reportDialog()->property("reportNames").toStringList(), QStringList{"A2_rep"});
        QCOMPARE(property("saveError"), "");
        QCOMPARE(storedNames(), QStringList{"A2_rep"});
        click(visibleItem("aiReportCancelButton"));
        QTRY_VERIFY(!reportDialog()->property("visible").toBool());
    }

    // Closing with a report that was made and not stored asks first: No keeps the popup
    // with the report, Yes drops it. Escape asks the same.
    void closingAsksBeforeDroppingReports_data()
    {
        // Rows vary the way the popup is closed (Cancel or Escape) and the answer given to the
        // prompt.
        QTest::addColumn<bool>("escape");
        QTest::addColumn<int>("answer");
        QTest::newRow("cancel, no") << false << int(QMessageBox::No);
        QTest::newRow("cancel, yes") << false << int(QMessageBox::Yes);
        QTest::newRow("escape, yes") << true << int(QMessageBox::Yes);
    }

    void closingAsksBeforeDroppingReports()
    {
        QFETCH(bool, escape);
        QFETCH(int, answer);
        openReportDialog();
        typeInto(visibleItem("newReportNameField"), "Draft");
        click(visibleItem("addReportButton"));
        // The draft is staged but never saved, so closing has something unsaved to warn about.
        QTRY_VERIFY(visibleItem("aiReportStageButton"));
        click(visibleItem("aiReportStageButton"));
        QTRY_VERIFY(visibleItem("aiReportCancelButton"));
        prompts->answers = {answer};
        const int before = prompts->boxes.size();
        if (escape)
            QTest::keyClick(window, Qt::Key_Escape);
        else
            click(visibleItem("aiReportCancelButton"));
        // Exactly one prompt is shown, with a fixed title and the draft's name in its text.
        QTRY_COMPARE(prompts->boxes.size(), before + 1);
        QCOMPARE(prompts->boxes.last().text, "Report not saved");
        QCOMPARE(prompts->boxes.last().informativeText, "The report \"Draft\" is not saved. Close and discard it?");
        // The popup stays open only when the answer is not Yes.
        QTRY_COMPARE(reportDialog()->property("visible").toBool(), answer != QMessageBox::Yes);
        // Nothing is stored whatever the answer, because the draft was only staged.
        QCOMPARE(settings().value("AiReportConfigs").toList().size(), 0);
        if (answer != QMessageBox::Yes) {
            // After No the draft is still listed. A second close with Yes then hides the popup
            // before cleanup.
            QCOMPARE(reportDialog()->property("reportConfigs").toList().size(), 1);
            prompts->answers = {QMessageBox::Yes};
            click(visibleItem("aiReportCancelButton"));
            QTRY_VERIFY(!reportDialog()->property("visible").toBool());
        }
    }

    void refusesABadPort()
    {
        // A stored report with only a name gives the popup something to select.
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, {{"reportName", "A"}}).value("ok").toBool());
        openReportDialog();
        QTRY_VERIFY(visibleItem("smtpPortField"));
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "A"));
        // The port is set to 0 and the form is marked changed directly, instead of being typed.
        reportDialog()->setProperty("draftSmtpPort", "0");
        reportDialog()->setProperty("preFormDirty", true);
        click(visibleItem("aiReportSaveButton"));
        // 0 is below the accepted range of 1 to 65535, so Save is refused with this message and
        // the popup stays open.
        QTRY_COMPARE(property("saveError"), "SMTP port must be between 1 and 65535.");
        QVERIFY(reportDialog()->property("visible").toBool());
        click(visibleItem("aiReportCancelButton"));
    }

    // Deleting a stored report asks first; No keeps it, stored and listed.
    void deleteAsksFirst_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("no") << int(QMessageBox::No) << false;
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    }

    void deleteAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(bool, deleted);
        // The stored report whose deletion is answered by the row's queued reply.
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, {{"reportName", "Night_shift"}}).value("ok").toBool());
        openReportDialog();
        QTRY_VERIFY(visibleItem("deleteSelectedButton"));
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "Night_shift"));
        prompts->answers = {answer};
        const int before = prompts->boxes.size();
        click(visibleItem("deleteSelectedButton"));
        // Each delete raises exactly one Yes/No prompt naming the report.
        QTRY_COMPARE(prompts->boxes.size(), before + 1);
        QCOMPARE(prompts->boxes.last().text, "Delete report");
        QCOMPARE(prompts->boxes.last().informativeText, "Delete the report \"Night_shift\"? This cannot be undone.");
        QCOMPARE(prompts->boxes.last().buttons, QMessageBox::Yes | QMessageBox::No);
        // With Yes the report leaves both the popup and storage and the combo text becomes empty.
        // With No both keep it and the combo still shows it.
        QTRY_COMPARE(reportDialog()->property("reportConfigs").toList().size(), deleted ? 0 : 1);
        QCOMPARE(settings().value("AiReportConfigs").toList().size(), deleted ? 0 : 1);
        QCOMPARE(visibleItem("reportCombo")->property("displayText").toString(), deleted ? "" : "Night_shift");
        click(visibleItem("aiReportCancelButton"));
    }

    // The detail form scrolls with the mouse wheel wherever the pointer rests (over a text
    // area too) and follows the keyboard focus, at the largest and the smallest window.
    void detailFormScrolls_data()
    {
        // The largest and the smallest window sizes the test is run at.
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x800") << QSize(1280, 800);
        QTest::newRow("600x600") << QSize(600, 600);
    }

    void detailFormScrolls()
    {
        QFETCH(QSize, size);
        // The window is resized before the popup opens, so the form is laid out at that size from
        // the start.
        resizeWindow(size);
        QVERIFY(viewModel->saveProtocolReportConfig(kConnection, {{"reportName", "A"}}).value("ok").toBool());
        openReportDialog();
        QMetaObject::invokeMethod(reportDialog(), "chooseReport", Q_ARG(QVariant, "A"));
        click(visibleItem("configureSelectedButton"));
        QTRY_VERIFY(detailBody());
        QQuickItem *body = detailBody();
        // Scrolling can only be shown once the content is taller than the visible body, and the
        // form starts at the top.
        QTRY_VERIFY(body->property("contentHeight").toReal() > body->height());
        QCOMPARE(body->property("contentY").toReal(), 0.0);
        verifyShownWhole(visibleItem("aiReportDetailForm"), "aiReportDetailForm");

        // Wheel over the recipients' text area, which must not swallow it.
        QQuickItem *area = visibleItem("recipientsArea");
        const QRectF bodyRect = sceneRect(body);
        // The wheel is aimed at the text area's centre, or at the body's centre when the area lies
        // outside the body, which can happen in the small window.
        QPointF at = sceneRect(area).center();
        if (!bodyRect.contains(at))
            at = bodyRect.center();
        // Three notches downward (angle delta -120 each), sent to the window so that they are
        // delivered by pointer position.
        for (int step = 0; step < 3; ++step) {
            QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(window, &wheel);
        }
        QTRY_VERIFY(body->property("contentY").toReal() > 0);

        // The last field, reached with the keyboard, comes into view whole.
        body->setProperty("contentY", 0);
        QQuickItem *last = visibleItem("emailExtraArea");
        last->forceActiveFocus();
        QTRY_VERIFY(last->hasActiveFocus());
        // bodyRect was taken before scrolling. The body does not move, so the whole last field
        // must fit inside it.
        QTRY_VERIFY(bodyRect.contains(sceneRect(last)));
        shoot("report_detail_focus_end");
        click(visibleItem("aiReportCancelButton"));
    }
};

// Creates the application and runs every private slot as a test, each with init before it and
// cleanup after it.
QTEST_MAIN(TestReportDialogs)
#include "tst_report_dialogs.moc"
