/*
 * Tests ConfigFileIo::read and ConfigFileIo::write on real files in a temporary directory. It
 * covers which contents read as a JSON object, and what a failed open, parse or write reports in
 * message, code and details. It also checks that a written file is readable and writable by its
 * owner only, and holds exactly the indented JSON. FileSizeLimit causes a write to fail part-way,
 * so the test can check that the old file survives whole, with no leftover file beside it.
 */
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

#include "AppTestFiles.h"
#include "ConfigFileIo.h"

using namespace AppTestFiles;

namespace {

// Lowers the soft file-size limit for the scope, so that writes beyond it fail (EFBIG).
class FileSizeLimit
{
public:
    // The old SIGXFSZ handler and limit are saved first, for the destructor. Ignoring SIGXFSZ
    // matters because writing past RLIMIT_FSIZE raises that signal, whose default action ends the
    // process; when it is ignored, the write fails with EFBIG instead. Only the soft limit
    // (rlim_cur) is lowered.
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is restored before the handler, so SIGXFSZ is never back at its default action
    // while the low limit is still in force.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    // Saved limits and handler that the destructor puts back.
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};
} // namespace

class TestConfigFileIo : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    // Only a top-level JSON object reads successfully, even an empty one. Arrays, truncated text,
    // an empty file and a bare string all fail the same way.
    void read_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ok");
        QTest::newRow("object") << QByteArray(R"({"A": {"Type": "MQTT"}})") << true;
        QTest::newRow("empty object") << QByteArray("{}") << true;
        QTest::newRow("array") << QByteArray("[1, 2]") << false;
        QTest::newRow("not json") << QByteArray("{\"A\": ") << false;
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("bare string") << QByteArray("\"text\"") << false;
    }

    void read()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, ok);
        const QString path = dir.filePath(QStringLiteral("read.json"));
        QVERIFY(writeFile(path, content));
        const ConfigFileIo::Result result = ConfigFileIo::read(path);
        QCOMPARE(result.ok, ok);
        if (ok) {
            QCOMPARE(result.object, QJsonDocument::fromJson(content).object());
            QVERIFY(result.message.isEmpty());
        } else {
            QCOMPARE(result.message, QStringLiteral("Failed to load JSON object from file. Invalid JSON format"));
            // A parse failure carries only a message. Code and details are filled only when the
            // file cannot be opened.
            QVERIFY(result.code.isEmpty());
            QVERIFY(result.details.isEmpty());
        }
    }

    void readMissingFile()
    {
        const ConfigFileIo::Result result = ConfigFileIo::read(dir.filePath(QStringLiteral("absent.json")));
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("Failed to open file for reading"));
        // The code is QFileDevice::OpenError written as a decimal string, and details is the
        // system's error text.
        QCOMPARE(result.code, QString::number(int(QFileDevice::OpenError)));
        QCOMPARE(result.details, QStringLiteral("No such file or directory"));
    }

    void writeRoundTripOwnerOnly_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("replaces a world-readable file") << true;
    }

    // In the "existing" row the earlier file is 4096 bytes long and readable by group and others.
    // After the write it must hold only the new, shorter JSON and have none of those bits.
    void writeRoundTripOwnerOnly()
    {
        QFETCH(bool, existing);
        // The row value is part of the name, so the two rows write separate files.
        const QString path = dir.filePath(QStringLiteral("out_%1.txt").arg(existing));
        if (existing) {
            QVERIFY(writeFile(path, QByteArray(4096, 'x')));
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::ReadGroup);
        }
        const QJsonObject config{{"A", QJsonObject{{"Type", "MQTT"}, {"CustomData", QJsonObject{{"Password", "p"}}}}}};
        const ConfigFileIo::Result written = ConfigFileIo::write(path, config);
        QVERIFY2(written.ok, qPrintable(written.details));
        QCOMPARE(QFile::permissions(path) & kGroupOrOther, QFileDevice::Permissions());
        QVERIFY(QFile::permissions(path) & QFileDevice::ReadOwner);
        QVERIFY(QFile::permissions(path) & QFileDevice::WriteOwner);
        // The exact bytes are compared against QJsonDocument's indented form, which also proves
        // that nothing of the longer old content is left at the end.
        QCOMPARE(readFile(path), QJsonDocument(config).toJson(QJsonDocument::Indented));
        const ConfigFileIo::Result read = ConfigFileIo::read(path);
        QVERIFY(read.ok);
        QCOMPARE(read.object, config);
    }

    void writeThatCannotOpen()
    {
        // The folders do not exist, so the write fails at open and no file may be created.
        const QString path = dir.filePath(QStringLiteral("no/such/folder/out.txt"));
        const ConfigFileIo::Result result = ConfigFileIo::write(path, QJsonObject{});
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("Failed to open file for writing"));
        QVERIFY(!result.code.isEmpty());
        QVERIFY(!result.details.isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    // A write that fails half-way must leave the earlier file whole.
    void failedWriteKeepsOldFile()
    {
        // The old file must still hold exactly these bytes after the failed write.
        const QString path = dir.filePath(QStringLiteral("kept.txt"));
        const QByteArray old_content("{\"Old\": {}}");
        QVERIFY(writeFile(path, old_content));
        QJsonObject big;
        // 400 members written in indented form come to far more than the 1024-byte limit below, so
        // the write fails part-way.
        for (int i = 0; i < 400; ++i)
            big.insert(QStringLiteral("Connection%1").arg(i), QJsonObject{{"Type", "MQTT"}});
        ConfigFileIo::Result result;
        {
            // The limit lasts only for the write, so reading and listing the directory afterwards
            // are not affected by it.
            FileSizeLimit limit(1024);
            result = ConfigFileIo::write(path, big);
        }
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("Failed to write file"));
        QVERIFY(!result.details.isEmpty());
        QCOMPARE(readFile(path), old_content);
        // Listing "kept.txt*" with hidden files included shows that no temporary or partial copy
        // was left beside the kept file.
        QCOMPARE(QDir(dir.path()).entryList({"kept.txt*"}, QDir::Files | QDir::Hidden), QStringList{"kept.txt"});
    }
};

// No application object with a GUI is needed, since only file I/O is tested.
QTEST_GUILESS_MAIN(TestConfigFileIo)
#include "tst_config_file_io.moc"
