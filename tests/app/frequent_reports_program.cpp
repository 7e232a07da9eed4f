// The program itself, whose SQL connections check every QF_DUE_CHECK_MS milliseconds
// (instead of every hour) whether an AI report is due, so that a test can take a headless
// run into a report cycle.
#include "EntryPoint.h"
#include "SqlAiReportRunner.h"
#include "SqlDatabaseClient.h"

int main(int argc, char **argv)
{
    const int due_check_ms = qEnvironmentVariableIntValue("QF_DUE_CHECK_MS");
    const ProtocolType sql_type = ProtocolIf::ProtocolTypeFromString(QStringLiteral("SQL_DATABASE"));
    ProtocolIf::Factories().insert(sql_type, [due_check_ms](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
        auto *client = new SqlDatabaseClient(data, parent);
        if (due_check_ms > 0)
            client->aiReportRunner()->setDueCheckInterval(due_check_ms);
        return client;
    });
    return EntryPoint::run(argc, argv);
}
