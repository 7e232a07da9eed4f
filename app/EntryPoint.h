// The program's start-up, its two run modes (window and headless "cli") and its teardown.
// main() only calls run(); the steps are here so that tests can reach them.
// Thread: main (GUI) thread only.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTextStream;

namespace EntryPoint {

// Value of the option "mode"; empty when absent.
extern QString runMode;
// Value of the option "file", or in the headless run the line typed at the prompt.
extern QString configFilePath;

// Registers the options, processes the arguments (help, version and malformed command
// lines end the process the parser's standard way), stores runMode and configFilePath and
// answers whether the run is headless (runMode is exactly "cli").
bool parseCommandLine(QCoreApplication &application);
bool parseCommandLine(const QStringList &arguments);

// Whether the command line asks for a run that opens no window: the headless run, or only
// help, version or a parser error. Read before the application object exists; stores
// nothing.
bool runsWithoutWindow(const QStringList &arguments);

// Removes one trailing white-space character (in Qt's sense), if there is one.
QString chopTrailingWhitespace(QString text);

// Asks for the configuration file on the warning output and reads one line from input
// when configFilePath is empty; then drops one trailing white-space character.
void promptMissingCliInputs(QTextStream &input);

// Raises the soft limit of open files to the hard limit, so that many connections, their
// clients and their log files fit; returns the soft limit in force afterwards (-1 where
// the system has no such limit).
long long raiseOpenFileLimit();

// The whole program; returns the process exit code.
// Makes the program's QML module "quenderfall" 1.0 (its qmldir lies under ":/quenderfall/"
// in the resources; it declares no types) importable by an engine whose import paths hold
// "qrc:/". Idempotent.
void registerQmlModule();

int run(int argc, char **argv);

} // namespace EntryPoint
