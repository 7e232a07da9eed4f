#include "EntryPoint.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml/qqml.h>
#include <QQuickStyle>
#include <QTextStream>
#include <QTranslator>
#include <cstdio>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include "AppLogging.h"
#include "DetachedWork.h"
#include "LogManager.h"
#include "RunMarker.h"
#include "LogQueryService.h"
#include "ProtocolModel.h"
#include "TerminationSignalNotifier.h"
#include "ViewModel.h"
#include "WarningRedaction.h"

namespace EntryPoint {

QString runMode;
QString configFilePath;

namespace {

const QString kMainDocument = QStringLiteral("qrc:/user_interface/qml_files/main.qml");

struct ParserOptions
{
    QCommandLineOption help;
    QCommandLineOption version;
    QCommandLineOption mode;
    QCommandLineOption file;
};

ParserOptions addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Quenderfall - Protocol Integration Tool"));
    ParserOptions options{
        parser.addHelpOption(),
        parser.addVersionOption(),
        QCommandLineOption({QStringLiteral("m"), QStringLiteral("mode")},
                           QCoreApplication::translate("main", "Run mode: 'cli' or 'gui'."), QStringLiteral("mode")),
        QCommandLineOption(QStringLiteral("file"),
                           QCoreApplication::translate("main", "Path to configuration JSON file."),
                           QStringLiteral("file")),
    };
    parser.addOption(options.mode);
    parser.addOption(options.file);
    return options;
}

bool isHeadlessMode(const QString &mode)
{
    return mode == QLatin1String("cli");
}

QStringList argumentsOf(int argc, char **argv)
{
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// A server has no display: a run that needs no window must not fail on that.
void selectPlatformForRunWithoutWindow(const QStringList &arguments)
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    if (runsWithoutWindow(arguments))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

void installTranslation(QApplication &application, QTranslator &translator)
{
    const QStringList languages = QLocale::system().uiLanguages();
    for (const QString &language : languages) {
        const QLocale locale(language);
        if (translator.load(QStringLiteral(":/i18n/quenderfall_") + locale.name())) {
            application.installTranslator(&translator);
            return;
        }
    }
}

// The whole stop, termination signal to exit, stays within two seconds; the connections
// get most of it to count what still waits in them and to disconnect.
constexpr int kStopConnectionsMs = 1200;
// Work that outlives its connection and holds something of the run (a report's export the
// stop cut, which removes its temporary file as it ends; an e-mail dialogue) is waited for
// until this long after the stop began, and once the connections have counted what they
// held, for this grace at most: the export ends as soon as the stop cut it. Work that holds
// nothing of it (a question to a server that hangs) is not waited for.
constexpr int kStopDetachedWorkMs = 1600;
constexpr int kDetachedWorkGraceMs = 200;

void onAboutToQuit(ViewModel *view_model, QDeadlineTimer *detached_work_deadline)
{
    *detached_work_deadline = QDeadlineTimer(kStopDetachedWorkMs);
    view_model->stopAllProtocols(kStopConnectionsMs);
    LogManager::instance().flushAndStop();
    if (detached_work_deadline->remainingTime() > kDetachedWorkGraceMs)
        *detached_work_deadline = QDeadlineTimer(kDetachedWorkGraceMs);
}

// The end of the run, once its objects are gone: detached work still under way would meet
// the static objects the exit destroys, so the process then leaves without destroying them.
void leaveOnceDetachedWorkEnds(const QDeadlineTimer &deadline, int exit_code)
{
    if (DetachedWork::finishForExit(deadline) && DetachedWork::running() == 0)
        return;
    qCInfo(lcApp) << "Leaving with" << DetachedWork::running() << "detached task(s) still under way";
    LogManager::instance().flushAndStop();
    DetachedWork::leave(exit_code);
}

void onQmlObjectCreated(QObject *object, const QUrl &object_url)
{
    if (!object && object_url == QUrl(kMainDocument))
        QCoreApplication::exit(-1);
}

} // namespace

bool parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    const ParserOptions options = addOptions(parser);
    parser.process(arguments);
    runMode = parser.value(options.mode);
    configFilePath = parser.value(options.file);
    return isHeadlessMode(runMode);
}

bool parseCommandLine(QCoreApplication &application)
{
    return parseCommandLine(application.arguments());
}

bool runsWithoutWindow(const QStringList &arguments)
{
    QCommandLineParser parser;
    const ParserOptions options = addOptions(parser);
    if (!parser.parse(arguments))
        return true;
    return parser.isSet(options.help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(options.version)
        || isHeadlessMode(parser.value(options.mode));
}

QString chopTrailingWhitespace(QString text)
{
    if (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

void promptMissingCliInputs(QTextStream &input)
{
    if (configFilePath.isEmpty()) {
        qWarning().noquote() << "Enter path to configuration json:";
        configFilePath = input.readLine();
    }
    configFilePath = chopTrailingWhitespace(configFilePath);
}

long long raiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            qCWarning(lcApp) << "Could not raise the open-file limit to" << qulonglong(limit.rlim_max);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
#else
    return -1;
#endif
}

void registerQmlModule()
{
    qmlRegisterModule("quenderfall", 1, 0);
}

int run(int argc, char **argv)
{
    // First: no message of the run may show a connection's secret.
    const WarningRedaction redaction;
    // A stop from outside (Ctrl+C, service stop, a hang-up) at any moment of the run ends it
    // cleanly: at once while it holds nothing yet, later through the event loop (listen()).
    TerminationSignalNotifier termination;
    raiseOpenFileLimit();
    selectPlatformForRunWithoutWindow(argumentsOf(argc, argv));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quenderfall"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setFont(QFont(QStringLiteral("Segoe UI")));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/images/logo.png")));

    QTranslator translator;
    installTranslation(application, translator);

    const bool headless = parseCommandLine(application);
    if (headless) {
        QTextStream standard_input(stdin);
        promptMissingCliInputs(standard_input);
    }
    // From here the run holds what a stop must settle: a stop from outside ends the event
    // loop like a quit does, so the about-to-quit steps flush the log and disconnect every
    // connection.
    termination.listen();
    QObject::connect(&termination, &TerminationSignalNotifier::terminationRequested, &application,
                     [](int signal_number) {
                         qCInfo(lcApp) << "Termination signal" << signal_number << "received, shutting down";
                         QCoreApplication::exit(0);
                     });
    // A run killed or crashed is told at the next start, before anything connects.
    RunMarker run_marker(RunMarker::defaultFolder());
    run_marker.begin();

    ProtocolModel protocol_model;
    auto *log_query_service = new LogQueryService;
    auto *view_model = new ViewModel(&protocol_model, nullptr, runMode);
    registerQmlModule();
    auto *engine = new QQmlApplicationEngine;
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->rootContext()->setContextProperty(QStringLiteral("manager"), view_model);
    engine->rootContext()->setContextProperty(QStringLiteral("protocolModel"), &protocol_model);
    engine->rootContext()->setContextProperty(QStringLiteral("logQueryService"), log_query_service);
    engine->rootContext()->setContextProperty(QStringLiteral("logManager"), &LogManager::instance());

    QObject::connect(engine, &QQmlApplicationEngine::objectCreated, &application, &onQmlObjectCreated,
                     Qt::QueuedConnection);
    QDeadlineTimer detached_work_deadline(kStopDetachedWorkMs);
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                     [view_model, &detached_work_deadline] { onAboutToQuit(view_model, &detached_work_deadline); },
                     Qt::DirectConnection);

    qsizetype loaded_connections = 0;
    if (headless) {
        delete engine;
        engine = nullptr;
        loaded_connections = view_model->loadConfigFile(configFilePath).size();
        if (loaded_connections > 0)
            view_model->connectAllProtocols();
    } else {
        engine->load(QUrl(kMainDocument));
    }

    if (headless) {
        qCInfo(lcApp).nospace() << "Headless run started with " << loaded_connections
                                << " connection(s); stop it with Ctrl+C or SIGTERM";
    }
    const int exit_code = QApplication::exec();

    delete engine;
    delete view_model;
    delete log_query_service;
    run_marker.end();
    leaveOnceDetachedWorkEnds(detached_work_deadline, exit_code);
    return exit_code;
}

} // namespace EntryPoint
