/*
 * Reads and writes the AI report settings kept in a connection's custom data. These settings are
 * the named report configurations under "AiReportConfigs", a flat copy of the active one under the
 * "AiReport…" keys, and sender and SMTP values shared by all configurations. Each public operation
 * fetches the connection's data through the manager and normalises it with the shared normalisers.
 * It returns a map with "ok" and, on refusal, a translated "error". Writes go through apply, which
 * runs the beforeApply hook and then merges only the listed keys into the running connection, so
 * its other custom data stays.
 */
#include "ReportConfigStore.h"

#include <QCoreApplication>
#include <QSet>

#include <algorithm>
#include <limits>

#include "ProtocolDataFetch.h"
#include "ProtocolManager.h"
#include "ProtocolSettingsMerge.h"
#include "ReportConfigNormalizers.h"

using namespace ReportConfigNormalizers;

namespace {

// Used wherever a port is missing or outside 1..65535.
constexpr int kDefaultPort = 587;
constexpr int kDaySeconds = 86400;

QString tr(const char *text)
{
    // Error texts are looked up in the "ViewModel" translation context.
    return QCoreApplication::translate("ViewModel", text);
}

QVariant emptyText()
{
    // Wrapped as an empty QString so the stored or returned value is text rather than an invalid
    // QVariant.
    return QVariant(QStringLiteral(""));
}

QVariantMap failed(const char *text)
{
    return QVariantMap{{QStringLiteral("ok"), false}, {QStringLiteral("error"), tr(text)}};
}

QString text(const QVariantMap &map, const QString &key)
{
    return map.value(key, QStringLiteral("")).toString();
}

int validPort(int port)
{
    // Example: 25 stays 25; 0, -1 and 70000 all become 587.
    return port >= 1 && port <= 65535 ? port : kDefaultPort;
}

QVariant daySeconds(int days)
{
    // Days below 1 count as one day, and the product is taken in 64 bits. 30 days gives 2592000,
    // which fits an int. 30000 days gives 2592000000, which is above INT_MAX (2147483647) and is
    // returned as qlonglong.
    const qint64 seconds = qint64(std::max(days, 1)) * kDaySeconds;
    if (seconds <= std::numeric_limits<int>::max())
        return int(seconds);
    return qlonglong(seconds);
}

QSet<QString> tagNameSet(const ProtocolData &data)
{
    QSet<QString> names;
    for (auto it = data.tags.cbegin(); it != data.tags.cend(); ++it)
        names.insert(it.key());
    return names;
}

QStringList sortedTagNames(const ProtocolData &data)
{
    // Sorting then removing adjacent equal names leaves each tag name once, in ascending order;
    // the result gives the row order of the tag table.
    QStringList names = data.tags.keys();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The stored report items of the tags in available, first occurrence only, with the list
// of the enabled ones.
QVariantList storedItems(const QSet<QString> &available, const QVariantList &items, QVariantList *enabled_tags)
{
    // No extra tags are passed, so only the stored items count; enabled_tags receives the enabled
    // tags in item order.
    const QVariantList normalized = normalizeReportItems(available, items, {});
    for (const QVariant &element : normalized) {
        const QVariantMap item = element.toMap();
        if (item.value(QStringLiteral("enabled")).toBool())
            enabled_tags->append(item.value(QStringLiteral("tag")));
    }
    return normalized;
}

// The stored configurations in order, each with its trimmed name written back; those
// without a name or with a name met earlier are left out.
QList<QVariantMap> storedConfigs(const QVariantMap &settings)
{
    QList<QVariantMap> configs;
    QSet<QString> met;
    for (const QVariant &element : settings.value(QStringLiteral("AiReportConfigs")).toList()) {
        QVariantMap config = element.toMap();
        const QString name = text(config, QStringLiteral("reportName")).trimmed();
        // The first occurrence wins: for configurations named " A" and "A" only the first is kept,
        // and it is stored back as "A".
        if (name.isEmpty() || met.contains(name))
            continue;
        met.insert(name);
        config.insert(QStringLiteral("reportName"), name);
        configs.append(config);
    }
    return configs;
}

struct SmtpServer
{
    QString host;
    int port = kDefaultPort;
};

// "smtpHost"/"smtpPort", or the "smtp" text "host:port" when the host is empty.
SmtpServer smtpServer(const QVariantMap &config)
{
    SmtpServer server;
    server.host = text(config, QStringLiteral("smtpHost")).trimmed();
    // The port is read from "smtpPort" even when the host comes from "smtp"; a port parsed from
    // "smtp" replaces it only if it is 1 or more.
    server.port = config.value(QStringLiteral("smtpPort"), kDefaultPort).toInt();
    // The combined "smtp" text is consulted only when "smtpHost" is blank.
    if (server.host.isEmpty() && config.contains(QStringLiteral("smtp"))) {
        const QString combined = text(config, QStringLiteral("smtp")).trimmed();
        QString host = combined;
        int port = 0;
        const qsizetype colon = combined.lastIndexOf(u':');
        // The colon must have text on both sides. "mailhost : 2525" gives host "mailhost" and port
        // 2525. ":25", "mailhost:" and "mailhost:abc" keep the whole trimmed text as the host.
        if (colon > 0 && colon < combined.size() - 1) {
            bool ok = false;
            const int parsed = combined.mid(colon + 1).trimmed().toInt(&ok, 10);
            if (ok) {
                host = combined.left(colon).trimmed();
                port = parsed;
            }
        }
        server.host = host;
        if (port >= 1)
            server.port = port;
    }
    // A final clamp, so a zero or out-of-range port from either source becomes 587.
    server.port = validPort(server.port);
    return server;
}

// Active-report keys copied from a stored configuration (or their defaults for none).
QVariantMap activeReportKeys(const QVariantMap *config, const QSet<QString> &tag_names)
{
    QVariantList enabled_tags;
    // With no configuration these defaults match what loadResult shows for an empty selection, and
    // no items or enabled tags are kept.
    if (!config) {
        return {
            {QStringLiteral("AiReportItems"), QVariantList()},
            {QStringLiteral("AiReportTags"), QVariantList()},
            {QStringLiteral("AiReportFrequency"), QStringLiteral("Daily")},
            {QStringLiteral("AiReportCustomDays"), 1},
            {QStringLiteral("AiReportCustomSeconds"), kDaySeconds},
            {QStringLiteral("AiReportPastDataDays"), 30},
            {QStringLiteral("AiReportIsolationForestEnabled"), false},
            {QStringLiteral("AiReportRecipientEmails"), emptyText()},
            {QStringLiteral("AiReportPromptExtra"), emptyText()},
            {QStringLiteral("AiReportEmailMessageExtra"), emptyText()},
            {QStringLiteral("AiReportLanguage"), QStringLiteral("English")},
        };
    }
    const QVariantList items =
        storedItems(tag_names, config->value(QStringLiteral("reportItems")).toList(), &enabled_tags);
    // An unknown frequency falls back to "Daily" here, whereas saving refuses it.
    QString frequency = normalizeReportFrequency(config->value(QStringLiteral("frequency"), "Daily").toString());
    if (frequency.isEmpty())
        frequency = QStringLiteral("Daily");
    // Days are clamped to at least 1 and past data days to 1..365, the same bounds loadResult
    // applies when reading.
    const int custom_days = std::max(config->value(QStringLiteral("customDays"), 1).toInt(), 1);
    return {
        {QStringLiteral("AiReportItems"), items},
        {QStringLiteral("AiReportTags"), enabled_tags},
        {QStringLiteral("AiReportFrequency"), frequency},
        {QStringLiteral("AiReportCustomDays"), custom_days},
        {QStringLiteral("AiReportCustomSeconds"), daySeconds(custom_days)},
        {QStringLiteral("AiReportPastDataDays"),
         std::clamp(config->value(QStringLiteral("pastDataDays"), 30).toInt(), 1, 365)},
        {QStringLiteral("AiReportIsolationForestEnabled"),
         config->value(QStringLiteral("isolationForestEnabled")).toBool()},
        {QStringLiteral("AiReportRecipientEmails"), text(*config, QStringLiteral("recipientEmails")).trimmed()},
        {QStringLiteral("AiReportPromptExtra"), text(*config, QStringLiteral("promptExtra"))},
        {QStringLiteral("AiReportEmailMessageExtra"), text(*config, QStringLiteral("emailMessageExtra"))},
        {QStringLiteral("AiReportLanguage"),
         normalizeReportLanguage(config->value(QStringLiteral("reportLanguage"), "English").toString())},
    };
}

} // namespace

// The connection's data for the trimmed name, or the refusal in error.
std::optional<ProtocolData> ReportConfigStore::fetch(const QString &protocol_name, QVariantMap *error) const
{
    // Both refusals fill error, and callers return it unchanged.
    const QString name = protocol_name.trimmed();
    if (name.isEmpty()) {
        *error = failed("Protocol name is required.");
        return std::nullopt;
    }
    std::optional<ProtocolData> data;
    // A connection that exists but whose data cannot be fetched gives the same "does not exist"
    // refusal.
    if (manager->ProtocolExists(name))
        data = fetchProtocolData(*manager, name);
    if (!data)
        *error = failed("Protocol does not exist.");
    return data;
}

ReportConfigStore::ReportConfigStore(ProtocolManager *manager)
    : manager(manager)
{
}

bool ReportConfigStore::isProtocolAiReportEnabled(const QString &protocol_name) const
{
    const QString name = protocol_name.trimmed();
    // False for a blank or unknown name, a failed fetch, or a missing "AiReportsEnabled" flag.
    if (name.isEmpty() || !manager->ProtocolExists(name))
        return false;
    const auto data = fetchProtocolData(*manager, name);
    return data && data->customData.value(QStringLiteral("AiReportsEnabled"), false).toBool();
}

QVariantMap ReportConfigStore::getProtocolReportConfig(const QString &protocol_name) const
{
    QVariantMap error;
    const auto data = fetch(protocol_name, &error);
    return data ? loadResult(*data) : error;
}

// Builds the form result from stored data alone: the de-duplicated configuration list, the active
// name, one row per connection tag and the active report's fields at the top level.
QVariantMap ReportConfigStore::loadResult(const ProtocolData &data)
{
    const QVariantMap &settings = data.customData;
    // Sender, password and SMTP values are connection-wide. Every listed configuration gets these
    // values, not any it stored itself.
    const QString sender = text(settings, QStringLiteral("AiReportEmail"));
    const QString password = text(settings, QStringLiteral("AiReportEmailPassword"));
    const QString host = text(settings, QStringLiteral("AiReportEmailSmtpHost")).trimmed();
    // An invalid stored port is shown as 587 in every configuration and in "smtp".
    const int port = validPort(settings.value(QStringLiteral("AiReportEmailSmtpPort"), kDefaultPort).toInt());
    const QStringList tag_names = sortedTagNames(data);
    const QSet<QString> available(tag_names.cbegin(), tag_names.cend());
    // The connection-wide language, inherited by configurations that have no "reportLanguage" of
    // their own.
    const QString stored_language = settings.value(QStringLiteral("AiReportLanguage"), "English").toString();

    QVariantList configs;
    QStringList names;
    for (const QVariant &element : settings.value(QStringLiteral("AiReportConfigs")).toList()) {
        const QVariantMap stored = element.toMap();
        const QString report_name = text(stored, QStringLiteral("reportName")).trimmed();
        // Same first-occurrence rule as storedConfigs. names is filled in step with configs, so an
        // index into one is valid for the other.
        if (report_name.isEmpty() || names.contains(report_name))
            continue;
        QString frequency = normalizeReportFrequency(stored.value(QStringLiteral("frequency"), "Daily").toString());
        if (frequency.isEmpty())
            frequency = QStringLiteral("Daily");
        // Uses contains rather than value, so a configuration that stores an empty language keeps
        // it, and normalizeReportLanguage turns it into "English".
        const QString language = stored.contains(QStringLiteral("reportLanguage"))
            ? stored.value(QStringLiteral("reportLanguage")).toString()
            : stored_language;
        names.append(report_name);
        configs.append(QVariantMap{
            {QStringLiteral("reportName"), report_name},
            {QStringLiteral("frequency"), frequency},
            {QStringLiteral("customDays"), std::max(stored.value(QStringLiteral("customDays"), 1).toInt(), 1)},
            {QStringLiteral("pastDataDays"), std::clamp(stored.value(QStringLiteral("pastDataDays"), 30).toInt(), 1, 365)},
            {QStringLiteral("email"), sender},
            {QStringLiteral("password"), password},
            {QStringLiteral("smtpHost"), host},
            {QStringLiteral("smtpPort"), port},
            {QStringLiteral("recipientEmails"), text(stored, QStringLiteral("recipientEmails"))},
            {QStringLiteral("promptExtra"), text(stored, QStringLiteral("promptExtra"))},
            {QStringLiteral("emailMessageExtra"), text(stored, QStringLiteral("emailMessageExtra"))},
            {QStringLiteral("isolationForestEnabled"), stored.value(QStringLiteral("isolationForestEnabled")).toBool()},
            {QStringLiteral("reportLanguage"), normalizeReportLanguage(language)},
            {QStringLiteral("reportItems"),
             normalizeReportItems(available, stored.value(QStringLiteral("reportItems")).toList(), {})},
        });
    }

    QString active = text(settings, QStringLiteral("AiReportActiveName")).trimmed();
    // A stored active name that matches no configuration falls back to the first configuration, or
    // to empty text when there are none.
    if (!names.contains(active))
        active = names.isEmpty() ? QString() : names.first();

    QVariantMap selected;
    if (!active.isEmpty())
        selected = configs.at(names.indexOf(active)).toMap();
    // Empty only when there are no configurations. The defaults then take their items from
    // "AiReportItems", with "AiReportTags" appended as enabled items.
    if (selected.isEmpty()) {
        selected = {
            {QStringLiteral("reportName"), emptyText()},
            {QStringLiteral("frequency"), QStringLiteral("Daily")},
            {QStringLiteral("customDays"), 1},
            {QStringLiteral("pastDataDays"), 30},
            {QStringLiteral("recipientEmails"), emptyText()},
            {QStringLiteral("isolationForestEnabled"), false},
            {QStringLiteral("promptExtra"), emptyText()},
            {QStringLiteral("emailMessageExtra"), emptyText()},
            {QStringLiteral("reportLanguage"), normalizeReportLanguage(stored_language)},
            {QStringLiteral("reportItems"),
             normalizeReportItems(available, settings.value(QStringLiteral("AiReportItems")).toList(),
                                  settings.value(QStringLiteral("AiReportTags")).toList())},
        };
    }

    QHash<QString, QVariantMap> items_by_tag;
    for (const QVariant &element : selected.value(QStringLiteral("reportItems")).toList()) {
        const QVariantMap item = element.toMap();
        const QString tag = item.value(QStringLiteral("tag")).toString().trimmed();
        // Items were already de-duplicated by normalizeReportItems, so each tag is inserted once.
        if (!tag.isEmpty())
            items_by_tag.insert(tag, item);
    }
    QVariantList tag_rows;
    // One row per connection tag, in sorted order, whatever the item order. Example: tags A, B, C
    // with the single item C enabled give rows A off, B off, C on.
    for (const QString &tag : tag_names) {
        tag_rows.append(items_by_tag.contains(tag) ? items_by_tag.value(tag)
                                                   : QVariantMap{{QStringLiteral("tag"), tag},
                                                                 {QStringLiteral("enabled"), false},
                                                                 {QStringLiteral("observation"), emptyText()}});
    }

    QVariantMap result{
        {QStringLiteral("ok"), true},
        {QStringLiteral("reportConfigs"), configs},
        {QStringLiteral("activeReportName"), active.isEmpty() ? emptyText() : QVariant(active)},
        {QStringLiteral("tagRows"), tag_rows},
        {QStringLiteral("email"), sender},
        {QStringLiteral("password"), password},
        {QStringLiteral("smtpHost"), host},
        {QStringLiteral("smtpPort"), port},
        {QStringLiteral("smtp"), smtpHostPort(host, port)},
    };
    // The selected report's fields are copied to the top level so the form can show them next to
    // the list; a key missing from selected is stored as an invalid QVariant.
    for (const char *key : {"reportName", "frequency", "recipientEmails", "promptExtra", "emailMessageExtra",
                            "reportLanguage", "customDays", "pastDataDays", "isolationForestEnabled"})
        result.insert(QString::fromLatin1(key), selected.value(QString::fromLatin1(key)));
    return result;
}

QVariantMap ReportConfigStore::saveProtocolReportConfig(const QString &protocol_name, const QVariantMap &config)
{
    QVariantMap error;
    const auto data = fetch(protocol_name, &error);
    if (!data)
        return error;
    const QString name = protocol_name.trimmed();

    // The available tags are the connection's tags plus the trimmed names in "availableTags".
    // These are read both as a variant list and as a string list, so either form counts. Blank
    // names are then removed.
    QSet<QString> available = tagNameSet(*data);
    const QVariant extra_tags = config.value(QStringLiteral("availableTags"));
    for (const QVariant &tag : extra_tags.toList())
        available.insert(tag.toString().trimmed());
    for (const QString &tag : extra_tags.toStringList())
        available.insert(tag.trimmed());
    available.remove(QString());
    available.remove(QStringLiteral(""));

    const QString report_name = text(config, QStringLiteral("reportName")).trimmed();
    if (report_name.isEmpty())
        return failed("Report name is required.");
    // Unlike loading, an unrecognised frequency is refused here rather than replaced by "Daily".
    const QString frequency = normalizeReportFrequency(config.value(QStringLiteral("frequency"), "Daily").toString());
    if (frequency.isEmpty())
        return failed("Invalid report frequency.");
    const int custom_days = config.value(QStringLiteral("customDays"), 1).toInt();
    // Days below 1 are refused only for "Custom". Other frequencies store the value as given,
    // while the seconds use at least one day: Weekly with 0 days stores 0 and 86400.
    if (custom_days < 1 && frequency == QLatin1String("Custom"))
        return failed("Custom frequency must be a positive number of days.");
    const int past_days = config.value(QStringLiteral("pastDataDays"), 30).toInt();
    if (past_days < 1 || past_days > 365)
        return failed("Past data days must be between 1 and 365.");

    QVariantList enabled_tags;
    // With no available tags, no items and no enabled tags are stored.
    const QVariantList items = available.isEmpty()
        ? QVariantList()
        : storedItems(available, config.value(QStringLiteral("reportItems")).toList(), &enabled_tags);
    const SmtpServer smtp = smtpServer(config);
    const QString sender = text(config, QStringLiteral("email")).trimmed();
    const QString password = text(config, QStringLiteral("password"));
    const QString recipients = text(config, QStringLiteral("recipientEmails")).trimmed();
    const bool isolation = config.value(QStringLiteral("isolationForestEnabled")).toBool();
    const QString prompt_extra = text(config, QStringLiteral("promptExtra"));
    const QString email_extra = text(config, QStringLiteral("emailMessageExtra"));
    const QString language = normalizeReportLanguage(config.value(QStringLiteral("reportLanguage"), "English").toString());

    // The flat "AiReport…" keys describe the saved report, which becomes the active one.
    QVariantMap values{
        {QStringLiteral("AiReportItems"), items},
        {QStringLiteral("AiReportTags"), enabled_tags},
        {QStringLiteral("AiReportFrequency"), frequency},
        {QStringLiteral("AiReportCustomDays"), custom_days},
        {QStringLiteral("AiReportCustomSeconds"), daySeconds(custom_days)},
        {QStringLiteral("AiReportPastDataDays"), past_days},
        {QStringLiteral("AiReportEmail"), sender},
        {QStringLiteral("AiReportRecipientEmails"), recipients},
        {QStringLiteral("AiReportEmailPassword"), password},
        {QStringLiteral("AiReportIsolationForestEnabled"), isolation},
        {QStringLiteral("AiReportEmailSmtpHost"), smtp.host},
        {QStringLiteral("AiReportEmailSmtpPort"), smtp.port},
        {QStringLiteral("AiReportEmailSmtp"), smtpHostPort(smtp.host, smtp.port)},
        {QStringLiteral("AiReportPromptExtra"), prompt_extra},
        {QStringLiteral("AiReportEmailMessageExtra"), email_extra},
        {QStringLiteral("AiReportLanguage"), language},
    };
    // The entry kept in the configuration list; it holds the same values as the flat keys.
    const QVariantMap stored{
        {QStringLiteral("reportName"), report_name},
        {QStringLiteral("reportItems"), items},
        {QStringLiteral("frequency"), frequency},
        {QStringLiteral("customDays"), custom_days},
        {QStringLiteral("pastDataDays"), past_days},
        {QStringLiteral("email"), sender},
        {QStringLiteral("recipientEmails"), recipients},
        {QStringLiteral("password"), password},
        {QStringLiteral("isolationForestEnabled"), isolation},
        {QStringLiteral("smtpHost"), smtp.host},
        {QStringLiteral("smtpPort"), smtp.port},
        {QStringLiteral("promptExtra"), prompt_extra},
        {QStringLiteral("emailMessageExtra"), email_extra},
        {QStringLiteral("reportLanguage"), language},
    };

    // A renamed report takes the place of its stored self: kept under both names, both
    // would run and send mail.
    const QString previous_name = text(config, QStringLiteral("previousReportName")).trimmed();
    // Read from the fetched data, so a change made after the fetch but before the merge is not
    // reflected in the list.
    const QList<QVariantMap> stored_configs = storedConfigs(data->customData);
    // A rename onto the name of another stored report would replace that report.
    if (!previous_name.isEmpty() && previous_name != report_name
        && std::any_of(stored_configs.cbegin(), stored_configs.cend(), [&](const QVariantMap &other) {
               // Because previous_name differs from report_name, any match here is a different
               // stored report.
               return other.value(QStringLiteral("reportName")).toString() == report_name;
           }))
        return failed("A report with this name already exists.");
    QVariantList configs;
    bool replaced = false;
    // The saved report takes the list position of the first entry named report_name or
    // previous_name, and later such entries are dropped. Example: [A, B, C] saved as "B2" with
    // previous "B" gives [A, B2, C]; a new "D" gives [A, B, C, D].
    for (QVariantMap other : stored_configs) {
        const QString other_name = other.value(QStringLiteral("reportName")).toString();
        if (other_name == report_name || (!previous_name.isEmpty() && other_name == previous_name)) {
            if (!replaced)
                configs.append(stored);
            replaced = true;
            continue;
        }
        // The other reports take the new sender and SMTP values, so every stored configuration
        // agrees with the connection-wide ones.
        other.insert(QStringLiteral("email"), sender);
        other.insert(QStringLiteral("password"), password);
        other.insert(QStringLiteral("smtpHost"), smtp.host);
        other.insert(QStringLiteral("smtpPort"), smtp.port);
        configs.append(other);
    }
    if (!replaced)
        configs.append(stored);
    values.insert(QStringLiteral("AiReportConfigs"), configs);
    values.insert(QStringLiteral("AiReportActiveName"), report_name);
    // Success is returned without waiting for the merge to finish on the connection's thread.
    apply(name, values);
    return {{QStringLiteral("ok"), true}};
}

QVariantMap ReportConfigStore::deleteProtocolReportConfig(const QString &protocol_name, const QString &report_name)
{
    const QString name = protocol_name.trimmed();
    // For a blank or unknown connection, fetch is called only to produce the matching error text.
    if (name.isEmpty() || !manager->ProtocolExists(name)) {
        QVariantMap error;
        fetch(name, &error);
        return error;
    }
    const QString report = report_name.trimmed();
    if (report.isEmpty())
        return failed("Report name is required.");
    QVariantMap error;
    const auto data = fetch(name, &error);
    if (!data)
        return error;

    QVariantList remaining;
    bool found = false;
    // Configurations are matched by trimmed name after de-duplication, so a duplicate of the
    // deleted report is dropped as well.
    for (const QVariantMap &stored : storedConfigs(data->customData)) {
        if (stored.value(QStringLiteral("reportName")).toString() == report)
            found = true;
        else
            remaining.append(stored);
    }
    if (!found)
        return failed("Report configuration was not found.");

    QString active = text(data->customData, QStringLiteral("AiReportActiveName")).trimmed();
    // The active name moves to the first remaining report when it was the deleted one or was
    // empty. A stored active name that matches no remaining report is kept as it is.
    if (active.isEmpty() || active == report) {
        active = remaining.isEmpty() ? QString()
                                     : text(remaining.first().toMap(), QStringLiteral("reportName")).trimmed();
    }
    const QVariantMap *active_config = nullptr;
    // Declared outside the loop so active_config still points at a live map after the break.
    QVariantMap candidate;
    for (const QVariant &element : remaining) {
        candidate = element.toMap();
        if (text(candidate, QStringLiteral("reportName")).trimmed() == active) {
            active_config = candidate.isEmpty() ? nullptr : &candidate;
            break;
        }
    }
    // The flat keys follow the new active report, or fall back to defaults when no remaining
    // report has that name.
    QVariantMap values = activeReportKeys(active_config, tagNameSet(*data));
    values.insert(QStringLiteral("AiReportConfigs"), remaining);
    values.insert(QStringLiteral("AiReportActiveName"), active.isEmpty() ? emptyText() : QVariant(active));
    apply(name, values);
    return {{QStringLiteral("ok"), true},
            {QStringLiteral("activeReportName"), active.isEmpty() ? emptyText() : QVariant(active)}};
}

void ReportConfigStore::apply(const QString &name, const QVariantMap &values)
{
    // The optional hook runs before every merge this store issues.
    if (beforeApply)
        beforeApply();
    // The returned future is discarded. When the manager gives no connection for the name, the
    // merge is cancelled at once and nothing is written.
    mergeProtocolSettings(manager->Protocol(name), values);
}
