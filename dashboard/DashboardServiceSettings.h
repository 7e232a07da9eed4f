// The dashboard service's settings kept among the application's settings: the service's
// base address, the bearer token, the user id and an optional resource compiler path, in
// the group "DashboardService" of an INI file. The token is a secret: the file is kept
// readable and writable by its owner only, and nothing here logs a value.
// Thread: plain value holding a file path; read() and write() touch the file and may run on
// any thread, one call at a time per file.
#pragma once

#include <QString>

class DashboardServiceSettings
{
public:
    struct Values
    {
        QString baseUrl;
        QString token;
        QString userId;
        QString rccProgram;
    };

    // file_path: the INI file; empty selects the application's user settings file.
    explicit DashboardServiceSettings(QString file_path = QString());

    // The application's user settings file (an INI file named after the application).
    static QString defaultFilePath();
    QString filePath() const { return filePath_; }

    // Missing keys read as empty texts. A file that others may read is made owner-only
    // first.
    Values read() const;
    // Writes all four values into a file that only its owner can read.
    bool write(const Values &values, QString *error = nullptr) const;

private:
    // Narrows an existing file to owner read and write; false when that failed.
    bool restrictToOwner() const;

    QString filePath_;
};
