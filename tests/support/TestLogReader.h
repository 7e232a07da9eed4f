// Reads back what the log service wrote today, for tests that check log entries.
#pragma once

#include <QString>

namespace TestLogReader {
// Every line of today's daily log file (empty when there is none yet).
QString todaysLog();
} // namespace TestLogReader
