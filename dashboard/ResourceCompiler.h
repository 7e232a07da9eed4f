// Finds Qt's resource compiler and runs it as a child process with an argument list (no
// shell) and time limits. Stateless apart from its configuration; run() blocks the calling
// thread (the generation task's pool thread) and may be used from any thread.
#pragma once

#include <QString>
#include <QStringList>

class ResourceCompiler
{
public:
    enum class Outcome { Finished, NotStarted, TimedOut, Crashed };

    struct Result
    {
        Outcome outcome = Outcome::NotStarted;
        int exitCode = -1;
        QByteArray standardError;
    };

    // configured: a path chosen by the user; empty to use QUENDERFALL_RCC and the search.
    explicit ResourceCompiler(QString configured = QString());

    // The platform's file name of the compiler ("rcc.exe" on Windows, "rcc" elsewhere).
    static QString executableName();

    // Absolute path of the first usable candidate, or the empty text: the configured path,
    // QUENDERFALL_RCC, Qt's library-executables and binaries folders, "tools", "../Resources/tools"
    // and "../tools" beside the program, then the executable search path.
    QString find() const;

    // Runs program with arguments in working_dir, waiting at most start_ms to start and
    // finish_ms to finish; a compiler still running at the end is ended with whatever it
    // started (see GroupedProcess).
    static Result run(const QString &program, const QStringList &arguments, const QString &working_dir,
                      int start_ms, int finish_ms);

private:
    static bool isUsable(const QString &path);

    QString configured_;
};
