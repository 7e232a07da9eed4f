/*
 * Keeps the dashboard service's four values in an INI file that only its owner can read or write.
 * read() and write() both pass through restrictToOwner() before they touch the contents. read()
 * refuses the values of a file it cannot narrow. write() creates a missing file with mode 0600
 * before the settings writer opens it, and sets the mode again after syncing. The default path is
 * the application's user-scope INI settings file.
 */
#include "DashboardServiceSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDashboardSettings, "quenderfall.dashboard.settings", QtInfoMsg)

namespace {
const QString kGroup = QStringLiteral("DashboardService");
const QString kBaseUrl = QStringLiteral("BaseUrl");
const QString kToken = QStringLiteral("Token");
const QString kUserId = QStringLiteral("UserId");
const QString kRcc = QStringLiteral("ResourceCompiler");
constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
// Every group and other bit; any one of them set in a file's mode makes restrictToOwner() narrow
// the file.
constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
    | QFile::WriteOther | QFile::ExeOther;
} // namespace

// An empty path is replaced here by defaultFilePath(), so read() and write() both work on the path
// fixed at construction.
DashboardServiceSettings::DashboardServiceSettings(QString file_path)
    : filePath_(file_path.isEmpty() ? defaultFilePath() : std::move(file_path))
{
}

QString DashboardServiceSettings::defaultFilePath()
{
    QString application = QCoreApplication::applicationName();
    // An unnamed application falls back to a fixed name, used as both organization and
    // application, so the path still names an INI file in the user's settings folder.
    if (application.isEmpty())
        application = QStringLiteral("Quenderfall");
    return QSettings(QSettings::IniFormat, QSettings::UserScope, application, application).fileName();
}

bool DashboardServiceSettings::restrictToOwner() const
{
    QFile file(filePath_);
    // A missing file, or one with no group or other bit, counts as narrowed and is left untouched;
    // a file at 0644 has group and other read and is set to 0600.
    if (!file.exists() || !(file.permissions() & kOthers))
        return true;
    qCWarning(lcDashboardSettings).noquote() << "settings file" << filePath_
                                             << "was readable by others; now owner-only";
    return file.setPermissions(kOwnerOnly);
}

DashboardServiceSettings::Values DashboardServiceSettings::read() const
{
    Values values;
    if (!QFileInfo::exists(filePath_))
        return values;
    if (!restrictToOwner()) {
        qCWarning(lcDashboardSettings).noquote() << "settings file" << filePath_
                                                 << "could not be made owner-only; its values are not used";
        return values;
    }
    QSettings settings(filePath_, QSettings::IniFormat);
    settings.beginGroup(kGroup);
    // The address and compiler path are trimmed; the token and user id are kept exactly as stored.
    values.baseUrl = settings.value(kBaseUrl).toString().trimmed();
    values.token = settings.value(kToken).toString();
    values.userId = settings.value(kUserId).toString();
    values.rccProgram = settings.value(kRcc).toString().trimmed();
    return values;
}

bool DashboardServiceSettings::write(const Values &values, QString *error) const
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!QDir().mkpath(QFileInfo(filePath_).absolutePath()))
        return fail(QStringLiteral("Could not create the settings folder."));
    // Created owner-only before any secret goes in; the settings writer keeps the mode of
    // the file it replaces.
    if (!QFileInfo::exists(filePath_)) {
        // O_EXCL makes creation fail, instead of opening the entry, if anything (a symbolic link
        // included) has appeared at the path since the check.
        const int fd = ::open(QFile::encodeName(filePath_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(QStringLiteral("Could not create the settings file."));
        ::close(fd);
    }
    // An existing file with a wider mode is narrowed before any value is written into it.
    if (!restrictToOwner())
        return fail(QStringLiteral("Could not make the settings file owner-only."));
    {
        QSettings settings(filePath_, QSettings::IniFormat);
        settings.beginGroup(kGroup);
        settings.setValue(kBaseUrl, values.baseUrl);
        settings.setValue(kToken, values.token);
        settings.setValue(kUserId, values.userId);
        settings.setValue(kRcc, values.rccProgram);
        settings.endGroup();
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return fail(QStringLiteral("Could not write the settings file."));
    }
    // Applied once more so the stored file ends owner-only, whatever mode the write left it with.
    if (!QFile::setPermissions(filePath_, kOwnerOnly))
        return fail(QStringLiteral("Could not make the settings file owner-only."));
    return true;
}
