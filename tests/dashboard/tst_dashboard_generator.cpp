// Request document, reply parsing, checks of hostile assets and compilation with the real
// resource compiler (no network).
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QResource>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

#include "MqttDashboardGenerator.h"
#include "TestSupport.h"

namespace {

// Builds a tag whose customData holds the per-tag options (Variable, Unit, Min, Max, Color) that
// the expected documents show in the request.
TagData tag(const QString &name, const QVariantMap &options = {})
{
    TagData t;
    t.name = name;
    t.customData = options;
    return t;
}

// Expected documents without "title" and "subtitle", which the test adds.
const char *const kDefaultsAndOrdering =
    R"({"broker":{"host":" broker.local","port":1883,"autoConnect":true},)"
    R"("cards":[{"title":"Pressure","topic":"plant/p","value":0,"status":"Normal"},)"
    R"({"title":"temp","topic":"temp","value":0,"status":"Normal"}],)"
    R"("trends":[{"title":"Pressure Trend","topic":"plant/p","lineColor":"#2f7dd7",)"
    R"("trendLabel":"Last 60 minutes"},)"
    R"({"title":"temp Trend","topic":"temp","lineColor":"#2f7dd7","trendLabel":"Last 60 minutes"}]})";

// Host and password keep their blanks, while clientId and username are trimmed. The subtitle is
// Min and Max joined by a dash: without a Min it is "-90", and a non-numeric Min "low" appears as
// written but becomes minY 0. An empty Color passes through as an empty lineColor.
const char *const kOptionsAndCredentials =
    R"({"broker":{"host":"10.0.0.5","port":8883,"autoConnect":true,"clientId":"client",)"
    R"("username":"bob","password":" s3cret "},)"
    R"("cards":[{"title":"level","topic":"level","value":0,"status":"Normal","unit":"%",)"
    R"("subtitle":"Target band: -90"},)"
    R"({"title":"speed","topic":"speed","value":0,"status":"Normal","subtitle":"Target band: low-12.5"}],)"
    R"("trends":[{"title":"level Trend","topic":"level","lineColor":"","trendLabel":"Last 60 minutes",)"
    R"("unit":"%","maxY":90},)"
    R"({"title":"speed Trend","topic":"speed","lineColor":"#ff0000","trendLabel":"Last 60 minutes",)"
    R"("minY":0,"maxY":12.5}]})";

// A Port that does not parse gives port 0, and a missing Ip gives an empty host.
const char *const kPortNotANumber =
    R"({"broker":{"host":"","port":0,"autoConnect":true},)"
    R"("cards":[{"title":"a","topic":"a","value":0,"status":"Normal"}],)"
    R"("trends":[{"title":"a Trend","topic":"a","lineColor":"#2f7dd7","trendLabel":"Last 60 minutes"}]})";

// Text that fails to parse gives an empty object, which requestDocument catches with its isEmpty
// check.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Since initTestCase points TMPDIR at tempRoot, this sees only the build folders of this run that
// were left behind.
QStringList buildFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("quenderfall-dashboard-*")}, QDir::Dirs);
}

// Wraps one file entry, with an optional alias attribute, in a minimal QRC document under prefix
// "/".
QString one(const QString &file, const QString &alias = QString())
{
    const QString alias_attr = alias.isEmpty() ? QString() : QStringLiteral(" alias=\"%1\"").arg(alias);
    return QStringLiteral("<RCC><qresource prefix=\"/\"><file%1>%2</file></qresource></RCC>").arg(alias_attr, file);
}

// Writes a shell script standing in for the resource compiler into dir; its path.
QString fakeCompiler(const QTemporaryDir &dir, const QByteArray &body)
{
    const QString program = dir.filePath("fake-rcc");
    QFile file(program);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // The body follows a /bin/sh line, so test rows can give plain shell commands.
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    // Adds owner execute so the generator can start the script. Any failure returns an empty path,
    // which every caller checks.
    return file.setPermissions(file.permissions() | QFile::ExeOwner) ? program : QString();
}

} // namespace

// Registers TagData as a metatype so QList<TagData> can be a test data column.
Q_DECLARE_METATYPE(TagData)

class TestDashboardGenerator : public QObject
{
    Q_OBJECT

    QTemporaryDir tempRoot;

private slots:
    void initTestCase()
    {
        QVERIFY(tempRoot.isValid());
        // Sends every temporary folder of this run into tempRoot, so buildFolders can check that
        // each test removed its build folder.
        qputenv("TMPDIR", QFile::encodeName(tempRoot.path()));
    }

    void requestDocument_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QList<TagData>>("tags");
        QTest::addColumn<QJsonObject>("expected");

        // The tags are inserted as temp then Pressure but come out with Pressure first. The
        // trimmed Variable option becomes the topic, a blank Unit is dropped, and the port
        // defaults to 1883.
        QTest::newRow("defaults and ordering")
            << QVariantMap{{"Ip", " broker.local"}}
            << QList<TagData>{tag("temp"), tag("Pressure", {{"Variable", "  plant/p  "}, {"Unit", "   "}})}
            << json(kDefaultsAndOrdering);
        QTest::newRow("options and credentials")
            << QVariantMap{{"Ip", "10.0.0.5"}, {"Port", "8883"}, {"id", " client "}, {"User", " bob "},
                           {"Pass", " s3cret "}}
            << QList<TagData>{tag("level", {{"Unit", " % "}, {"Max", "90"}, {"Color", ""}}),
                              tag("speed", {{"Min", "low"}, {"Max", 12.5}, {"Color", "#ff0000"}})}
            << json(kOptionsAndCredentials);
        QTest::newRow("port not a number") << QVariantMap{{"Port", "abc"}} << QList<TagData>{tag("a")}
                                           << json(kPortNotANumber);
    }

    void requestDocument()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QList<TagData>, tags);
        QFETCH(QJsonObject, expected);
        // Catches a malformed expected literal, which would otherwise be an empty object missing
        // from the comparison.
        QVERIFY(!expected.isEmpty());
        expected.insert("title", "Factory Sensor Overview");
        expected.insert("subtitle", "Clear health status and recent trends for operations and business teams.");

        ProtocolData data;
        data.type = 5;
        data.customData = settings;
        for (const TagData &t : tags)
            data.tags.insert(t.name, t);
        const QJsonObject actual = MqttDashboardGenerator::buildRequest(data).object();
        // Prints the actual document compactly before comparing, so a failure shows the full text
        // to set beside the literal.
        if (actual != expected)
            qWarning().noquote() << QJsonDocument(actual).toJson(QJsonDocument::Compact);
        QCOMPARE(actual, expected);
    }

    void assetsReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("fields"); // qrcFileName, qmlFileName, qrcContent, qmlContent

        // Fields are read from a "data" object under the short keys qrc, qml and qmlFile when it
        // holds them.
        QTest::newRow("data object") << QByteArray(R"({"data":{"qrc":"Q","qml":"M","qmlFile":"D.qml"}})")
                                     << QString() << QStringList{"", "D.qml", "Q", "M"};
        // An empty data object sends the reader to the top-level long keys, and qrc_file_name
        // fills qrcFileName.
        QTest::newRow("empty data, top level")
            << QByteArray(R"({"data":{},"qrcContent":"Q","qml_file_content":"M","qrc_file_name":"x.qrc"})")
            << QString() << QStringList{"x.qrc", "", "Q", "M"};
        // A data value that is not an object is ignored, and qrcContent 5 is skipped because it is
        // not a string, so the top-level qrc key gives the QRC text.
        QTest::newRow("non-string skipped") << QByteArray(R"({"data":"s","qrcContent":5,"qrc":"Q","qml":"M"})")
                                            << QString() << QStringList{"", "", "Q", "M"};
        // A JSON array is refused with the same message as text that does not parse.
        QTest::newRow("array") << QByteArray("[1]") << QString("Dashboard asset generator returned invalid JSON.")
                               << QStringList();
        QTest::newRow("garbage") << QByteArray("<html>") << QString("Dashboard asset generator returned invalid JSON.")
                                 << QStringList();
        // An empty qml string counts as missing.
        QTest::newRow("no qml") << QByteArray(R"({"qrc":"Q","qml":""})")
                                << QString("Dashboard asset generator did not return QRC and QML content.")
                                << QStringList();
    }

    void assetsReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QStringList, fields);
        DashboardAssets assets;
        QString actual_error;
        // The result must be true exactly when no error text is expected, and the message must
        // match word for word.
        QCOMPARE(MqttDashboardGenerator::parseAssetsResponse(body, assets, actual_error), error.isEmpty());
        QCOMPARE(actual_error, error);
        if (error.isEmpty())
            QCOMPARE((QStringList{assets.qrcFileName, assets.qmlFileName, assets.qrcContent, assets.qmlContent}),
                     fields);
    }

    // What the service puts into the QRC is untrusted: only one QML file inside the build folder passes.
    void hostileQrc_data()
    {
        QTest::addColumn<QString>("qrc");
        QTest::addColumn<QString>("proposedQml");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("qmlPath");

        const QString unsafe_path = "Dashboard asset generator returned an unsafe QRC file path.";
        // Any ".." component, absolute path or drive letter makes the path unsafe. Backslashes
        // count as separators, so "..\\..\\" is caught too.
        QTest::newRow("parent") << one("../evil.qml") << "" << unsafe_path << "";
        QTest::newRow("nested parent") << one("views/../../evil.qml") << "" << unsafe_path << "";
        QTest::newRow("absolute") << one("/etc/evil.qml") << "" << unsafe_path << "";
        QTest::newRow("drive") << one("C:/evil.qml") << "" << unsafe_path << "";
        QTest::newRow("backslash parent") << one("..\\..\\evil.qml") << "" << unsafe_path << "";
        // The character reference decodes to a control character inside the name, which also makes
        // the path unsafe.
        QTest::newRow("control char") << one("a&#1;b.qml") << "" << unsafe_path << "";
        // Only QML files may be listed.
        QTest::newRow("not qml") << one("logo.png") << ""
                                 << "Dashboard asset generator returned unsupported QRC files." << "";
        QTest::newRow("two qml") << "<RCC><qresource><file>a.qml</file><file>b.qml</file></qresource></RCC>" << ""
                                 << "Dashboard asset generator returned multiple QML files." << "";
        // The alias is checked on its own, so a safe path cannot carry an alias that climbs out.
        QTest::newRow("alias escapes") << one("a.qml", "../a.qml") << ""
                                       << "Dashboard asset generator returned an unsafe QRC alias." << "";
        // A file element must hold only text, and a child element makes the QRC invalid.
        QTest::newRow("child element") << one("a.qml<b/>") << ""
                                       << "Dashboard asset generator returned invalid QRC content." << "";
        QTest::newRow("not xml") << "<RCC><qresource>" << ""
                                 << "Dashboard asset generator returned invalid QRC content." << "";
        // With no file in the QRC, the proposed name is used instead: a name without .qml is
        // refused, separators in a climbing name become underscores, and an empty name becomes
        // Dashboard.qml.
        QTest::newRow("proposed not qml") << "<RCC/>" << "run.sh"
                                          << "Dashboard asset generator returned an unsafe QML file name." << "";
        QTest::newRow("proposed climbs") << "<RCC/>" << "../../x.qml" << "" << ".._.._x.qml";
        QTest::newRow("proposed empty") << "<RCC/>" << "" << "" << "Dashboard.qml";
        // Backslashes become slashes, and the .QML suffix matches in any case.
        QTest::newRow("sub-folder backslash") << one("views\\Main.QML") << "" << "" << "views/Main.QML";
        // The returned path has its XML entities decoded.
        QTest::newRow("escaped name") << one("a&amp;b &lt;c&gt;.qml") << "" << "" << "a&b <c>.qml";
    }

    void hostileQrc()
    {
        QFETCH(QString, qrc);
        QFETCH(QString, proposedQml);
        QFETCH(QString, error);
        QFETCH(QString, qmlPath);
        QString path, normalized, actual_error;
        QCOMPARE(MqttDashboardGenerator::validateQrc(qrc, proposedQml, path, normalized, actual_error),
                 error.isEmpty());
        QCOMPARE(actual_error, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(path, qmlPath);
        // The normalised document is well-formed and names exactly that file.
        QString again, normalized_again;
        // Passing no proposed name shows that the normalized QRC itself names the file, also in
        // rows where the input was an empty <RCC/>. The second pass must reproduce the document
        // exactly.
        QVERIFY(MqttDashboardGenerator::validateQrc(normalized, QString(), again, normalized_again, actual_error));
        QCOMPARE(again, qmlPath);
        QCOMPARE(normalized_again, normalized);
    }

    void prefixAndAliasKept()
    {
        QString path, normalized, error;
        // The file sits in a qresource without a prefix and /ui sits on an empty second one. The
        // output is a single qresource that carries prefix /ui and the file with its alias.
        QVERIFY(MqttDashboardGenerator::validateQrc(
            "<RCC><qresource><file alias=\"Main.qml\">v/D.qml</file></qresource><qresource prefix=\"/ui\"/></RCC>",
            QString(), path, normalized, error));
        QVERIFY(normalized.contains("<qresource prefix=\"/ui\">"));
        QVERIFY(normalized.contains("<file alias=\"Main.qml\">v/D.qml</file>"));
        QCOMPARE(normalized.count("<qresource"), 1);
    }

    void sanitizeFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Trims, then turns each space, slash, colon, backslash and non-ASCII character into one
        // underscore: "C:\\bäd" gives C, _, _, b, _, d. Dots are kept.
        QTest::newRow("spaces and slashes") << " my dash/board.qrc " << "my_dash_board.qrc";
        QTest::newRow("drive and non-ascii") << "C:\\b\u00e4d" << "C__b_d";
        // A name that is blank after trimming, or is "..", gives the fallback.
        QTest::newRow("empty") << "  " << "fallback";
        QTest::newRow("dot dot") << ".." << "fallback";
    }

    void sanitizeFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(MqttDashboardGenerator::sanitizeFileName(name, "fallback"), expected);
    }

    void linkOutOfBuildFolderRejected()
    {
        QTemporaryDir build, outside;
        // Links are resolved before the check, so a path through a link to another folder is
        // refused with the escape message.
        QVERIFY(QFile::link(outside.path(), build.filePath("link")));
        QVERIFY(QFile::link(outside.filePath("missing"), build.filePath("dangling")));
        QString absolute, error;
        QVERIFY(!MqttDashboardGenerator::isInsideBuildDir(build.path(), "link/evil.qml", absolute, error));
        QCOMPARE(error, QString("Dashboard asset path escapes the temporary directory."));
        // A dangling link is refused as well.
        QVERIFY(!MqttDashboardGenerator::isInsideBuildDir(build.path(), "dangling", absolute, error));
        // Folders that do not exist yet are accepted. absolute is built on the canonical build
        // path, so links in the temporary path itself are resolved.
        QVERIFY(MqttDashboardGenerator::isInsideBuildDir(build.path(), "new/dir/ok.qml", absolute, error));
        QCOMPARE(absolute, QFileInfo(build.path()).canonicalFilePath() + "/new/dir/ok.qml");
    }

    // The real compiler turns the checked files into a resource that Qt can register.
    void compilesWithResourceCompiler()
    {
        MqttDashboardGenerator generator{DashboardServiceConfig{}};
        // A default config has to locate rcc on its own, and the test fails rather than skips when
        // none is found.
        QVERIFY2(!generator.findRcc().isEmpty(), "resource compiler not installed");
        DashboardAssets assets;
        assets.qrcFileName = "my board.qrc";
        assets.qrcContent = "<RCC><qresource prefix=\"/ui\"><file alias=\"Main.qml\">views/Dash.qml</file>"
                            "</qresource></RCC>";
        assets.qmlContent = "import QtQuick\nItem { objectName: \"d\u00e4sh\" }\n";
        DashboardBuild build;
        QString error;
        QVERIFY2(generator.compileAssets(assets, "user/7", build, error), qPrintable(error));
        // Both names are sanitized: the space in the QRC name and the slash in the build id
        // "user/7" each become an underscore.
        QCOMPARE(QFileInfo(build.qrcPath).fileName(), QString("my_board.qrc"));
        QCOMPARE(QFileInfo(build.rccPath).fileName(), QString("user_7.rcc"));
        // The QML file is written at its QRC path, not at its alias.
        QVERIFY(build.qmlPath.endsWith("/views/Dash.qml"));

        QFile rcc(build.rccPath);
        QVERIFY(rcc.open(QIODevice::ReadOnly));
        const QByteArray bytes = rcc.readAll();
        // Registered under /compiled, the alias with prefix /ui is read at :/compiled/ui/Main.qml,
        // and the non-ASCII text must come back unchanged.
        QVERIFY(QResource::registerResource(reinterpret_cast<const uchar *>(bytes.constData()), "/compiled"));
        {
            QFile qml(":/compiled/ui/Main.qml");
            QVERIFY(qml.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(qml.readAll()), assets.qmlContent);
        }
        // Unregisters while bytes is still in scope, because registration reads the resource from
        // that buffer in place.
        QVERIFY(QResource::unregisterResource(reinterpret_cast<const uchar *>(bytes.constData()), "/compiled"));

        // Removal must delete the whole build folder, leaving no quenderfall-dashboard-* entry.
        MqttDashboardGenerator::removeBuildDir(build);
        QVERIFY(buildFolders().isEmpty());
    }

    // The build folder lives in a shared temporary folder: it is created for this user
    // alone, and a path that is a link, someone else's or open to others is refused.
    void privateBuildFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("private_");
        QTest::newRow("own 0700 folder") << "own" << true;
        QTest::newRow("open to others") << "open" << false;
        QTest::newRow("link to own folder") << "link" << false;
        QTest::newRow("someone else's folder") << "foreign" << false;
        QTest::newRow("missing") << "missing" << false;
    }

    void privateBuildFolder()
    {
        QFETCH(QString, kind);
        QTemporaryDir root;
        const QString own = root.filePath("own");
        // Every row first creates an owner-only folder: "own" tests it directly and "link" points
        // at it.
        QVERIFY(QDir().mkdir(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QString path = own;
        if (kind == "open") {
            path = root.filePath("open");
            // Read and execute for others is enough for the folder to be refused.
            QVERIFY(QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                           | QFile::ExeOther));
        } else if (kind == "link") {
            path = root.filePath("link");
            QVERIFY(QFile::link(own, path));
        } else if (kind == "foreign") {
            // Changing the owner needs root, so this row is skipped for other users.
            if (::geteuid() != 0)
                QF_SKIP(QStringLiteral("giving a folder to another user needs root"));
            path = root.filePath("foreign");
            QVERIFY(QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            // Hands the folder to another uid and gid while its mode stays owner-only, so only
            // ownership decides the result.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        } else if (kind == "missing") {
            // A path that does not exist is not private.
            path = root.filePath("missing");
        }
        // QTEST compares the result with the private_ column of the current row.
        QTEST(MqttDashboardGenerator::isPrivateDir(path), "private_");
    }

    // The folder the compiler runs in was created owner-only.
    void buildFolderIsOwnerOnly()
    {
        QTemporaryDir tools;
        const QString report = tools.filePath("mode");
        // The fake compiler writes the mode and owner of its working folder and then fails, so the
        // build both reports and cleans up.
        const QString program = fakeCompiler(tools, "stat -c '%a %u' . > '" + QFile::encodeName(report) + "'\nexit 1");
        QVERIFY(!program.isEmpty());
        DashboardServiceConfig config;
        config.rccProgram = program;
        DashboardAssets assets;
        assets.qrcContent = "<RCC/>";
        assets.qmlContent = "Item {}";
        DashboardBuild build;
        QString error;
        QVERIFY(!MqttDashboardGenerator(config).compileAssets(assets, "u", build, error));
        QFile mode(report);
        QVERIFY(mode.open(QIODevice::ReadOnly));
        // Mode 700 owned by the effective user, and the folder is removed even though compilation
        // failed.
        QCOMPARE(mode.readAll().trimmed(), QByteArray("700 ") + QByteArray::number(::geteuid()));
        QVERIFY(buildFolders().isEmpty());
    }

    // A compiler that hangs is stopped at its limit with everything it started: the child it
    // forked goes with it.
    void hungCompilerStopsItsWholeGroup()
    {
        QTemporaryDir tools;
        const QString pidFile = tools.filePath("child.pid");
        // The script starts a long sleep in the background, records its pid and waits for it, so
        // the compiler cannot finish on its own.
        const QString program = fakeCompiler(tools, "sleep 600 &\necho $! > '" + QFile::encodeName(pidFile) + "'\nwait");
        QVERIFY(!program.isEmpty());
        DashboardServiceConfig config;
        config.rccProgram = program;
        // Time for the compiler to start its child and note it, also on a busy machine.
        config.rccFinishTimeoutMs = 5000;
        DashboardAssets assets;
        assets.qrcContent = "<RCC/>";
        assets.qmlContent = "Item {}";
        DashboardBuild build;
        QString error;
        QVERIFY(!MqttDashboardGenerator(config).compileAssets(assets, "u", build, error));
        // The timeout message tells a hang apart from an ordinary compiler failure.
        QCOMPARE(error, QString("Qt resource compiler did not finish."));
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const pid_t child = pid_t(pid.readAll().trimmed().toLongLong());
        QVERIFY(child > 0);
        // QTRY_VERIFY polls until the forked sleep is gone, which shows the stop reached the child
        // as well as the script.
        QTRY_VERIFY(!TestSupport::processRuns(child));
    }

    void compilerFailures_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("error");
        // A silent non-zero exit gives a generic message, stderr text is trimmed and becomes the
        // message, and exit 0 without writing the .rcc file still fails.
        QTest::newRow("exit 1 silent") << QByteArray("exit 1") << "Qt resource compiler failed.";
        QTest::newRow("stderr") << QByteArray("echo '  bad qrc  ' >&2; exit 2") << "bad qrc";
        QTest::newRow("no output file") << QByteArray("exit 0") << "Compiled dashboard RCC file was not created.";
    }

    void compilerFailures()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, error);
        QTemporaryDir tools;
        const QString program = fakeCompiler(tools, script);
        QVERIFY(!program.isEmpty());

        DashboardServiceConfig config;
        config.rccProgram = program;
        MqttDashboardGenerator generator(config);
        DashboardAssets assets;
        assets.qrcContent = "<RCC/>";
        assets.qmlContent = "Item {}";
        DashboardBuild build;
        QString actual;
        QVERIFY(!generator.compileAssets(assets, "u", build, actual));
        QCOMPARE(actual, error);
        // Each failed compile must still remove its build folder.
        QVERIFY(buildFolders().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDashboardGenerator)
#include "tst_dashboard_generator.moc"
