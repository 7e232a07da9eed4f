// The witness of one SQL session (see SqlSessionWatchdog::Witness): tells a server that is
// alive and working on the session's statement from one that neither answers nor works, by
// asking the server itself. Each question opens a short session of its own with the watched
// session's settings, looks the watched session up in the server's activity view
// (PostgreSQL's pg_stat_activity, MySQL's and MariaDB's PROCESSLIST, by the server's id of
// the session) and closes again. One rule reads the answer: the server works on the
// statement when the session runs one (PostgreSQL "active" with no wait for the client;
// MySQL and MariaDB "Query" or "Execute" not writing to the client), waiting for another
// session's lock included; a session that is idle, waits for its client or is not there
// gets no word. A question that cannot open its session, or gets no answer within its bound
// (kQuestionBoundMs; its open is bounded by the connect time-out of as many seconds, the
// rest by a watchdog of its own), gets none either: a server that cannot say within the
// bound is the dead one.
//
// Thread: made and dropped on any thread; ask() and lastWorking() from any thread (the
// watchdog's). Each question is a detached task (DetachedWork) that adds, opens, uses and
// removes its own named Qt SQL connection on its thread; the witness never waits for it: on
// drop, a question under way is cut and ends on its own, and tells no one. The program's
// exit does not wait for questions either (one may wait for a server that hangs in its open,
// up to the bound): they hold nothing of the run. heard runs on the
// question's thread, never after the witness is dropped.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>

#include "SqlConnectionCopy.h"
#include "SqlSessionWatchdog.h"

class SqlServerWitness : public SqlSessionWatchdog::Witness
{
public:
    enum class State { Working, WaitingForLock, NotWorking, Gone };
    // What the server said of the session: its state, the server's own words for what the
    // statement does or waits for, and how long the statement has run.
    struct Word
    {
        State state = State::Gone;
        QString detail;
        qint64 runningMs = 0;
    };
    using Heard = std::function<void(const Word &)>;

    // Bound of one question, its open included.
    static constexpr int kQuestionBoundMs = 5000;

    // settings: of the watched session's connection; session: the server's id of the
    // watched session; heard: told every answer (may be empty); question_bound_ms: tests
    // shorten or lengthen it.
    SqlServerWitness(SqlConnectionCopy settings, QVariant session, Heard heard = {},
                     int question_bound_ms = kQuestionBoundMs);
    ~SqlServerWitness() override;
    SqlServerWitness(const SqlServerWitness &) = delete;
    SqlServerWitness &operator=(const SqlServerWitness &) = delete;

    void ask() override;
    SqlSessionWatchdog::Clock::time_point lastWorking() const override;

    // Whether sessions of the driver can be asked about.
    static bool applies(const QString &driver);
    // The question for the driver, with one bound value: the session's id.
    static QString question(const QString &driver);
    // The rule above: the word of the answer's row (empty: no row).
    static Word wordOf(const QString &driver, const QVariantList &row);
    // Whether the word says the server works on the statement.
    static bool works(const Word &word);
    // The word for a line: "the server works on it (IO: DataFileRead)", "the server holds its
    // commit until a standby confirms it (IPC: SyncRep)".
    static QString describe(const Word &word);

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared> &shared);
    std::shared_ptr<Shared> shared;
};
