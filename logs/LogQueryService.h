// Reads the daily log files back for the log viewer. Stateless; its objects live on the GUI
// thread, where QML and the view model call it. It reads only what the writer thread has
// flushed so far.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

class LogQueryService : public QObject
{
    Q_OBJECT
public:
    explicit LogQueryService(QObject *parent = nullptr);
    ~LogQueryService() override;

    // Every line of the daily files from the date of start to the date of end whose leading
    // time stamp lies in [start, end], each followed by a line feed, the whole text trimmed.
    // The bounds may come in either order; an invalid bound gives an empty text.
    Q_INVOKABLE QString loadLogsInRange(const QDateTime &start, const QDateTime &end);

private:
    static QString dailyLogDir();
    static bool parseLineTimestamp(const QString &line, QDateTime &timestamp);
};
