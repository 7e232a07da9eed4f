/*
 * Keeps the connection list shown by QML as a flat list model of name, type, icon and status rows,
 * each with a sorted tag list that no role exposes. Every name-based update finds its row through
 * indexOf; nameIndex caches a row per name but can go stale once a removal shifts later rows, so
 * each cache hit is checked before use. Changes go through the model's begin/end and dataChanged
 * calls so views update, and changes of the row count also emit countChanged.
 */
#include "ProtocolModel.h"

#include "ProtocolCatalogue.h"

#include <algorithm>

ProtocolModel::ProtocolModel(QObject *parent) : QAbstractListModel(parent) {}

int ProtocolModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(items.size());
}

QVariant ProtocolModel::data(const QModelIndex &index, int role) const
{
    // An out-of-range row yields an empty value instead of reaching at().
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || index.row() >= items.size())
        return QVariant();
    const ProtocolModelItem &item = items.at(index.row());
    switch (role) {
    case NameRole:
        return item.name;
    case TypeRole:
        return item.type;
    case ImgRole:
        return item.img;
    case ProtocolStatusRole:
        return item.protocolStatus;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> ProtocolModel::roleNames() const
{
    return {{NameRole, "name"}, {TypeRole, "type"}, {ImgRole, "img"}, {ProtocolStatusRole, "protocolStatus"}};
}

int ProtocolModel::indexOf(const QString &name) const
{
    const auto cached = nameIndex.constFind(name);
    // Example: after row 1 of three rows is removed, the last name's cached 2 is out of range and
    // the scan finds it at 1; a cached row that now holds another name also falls through to the
    // scan.
    if (cached != nameIndex.cend() && *cached >= 0 && *cached < items.size() && items.at(*cached).name == name)
        return *cached;
    for (int row = 0; row < items.size(); ++row) {
        if (items.at(row).name == name)
            return row;
    }
    return -1;
}

QStringList ProtocolModel::tags(const QString &name) const
{
    const int row = indexOf(name);
    return row < 0 ? QStringList() : items.at(row).tags;
}

void ProtocolModel::setTags(const QString &name, const QStringList &tags)
{
    const int row = indexOf(name);
    // An unknown name is ignored; the stored tags are free of duplicates and sorted.
    if (row >= 0)
        items[row].tags = uniqueSorted(tags);
}

bool ProtocolModel::setStatus(const QString &name, const QString &status)
{
    const int row = indexOf(name);
    if (row < 0)
        return false;
    items[row].protocolStatus = status;
    const QModelIndex changed = index(row);
    // Only the status role is announced, so views refresh that field alone.
    Q_EMIT dataChanged(changed, changed, {ProtocolStatusRole});
    return true;
}

void ProtocolModel::setAllDisconnected()
{
    setAllStatuses(QStringLiteral("Disconnected"));
}

void ProtocolModel::setAllConnected()
{
    setAllStatuses(QStringLiteral("Connected"));
}

void ProtocolModel::setAllStatuses(const QString &status)
{
    // Names first: a row looked up by name is the one setStatus changes.
    QStringList names;
    names.reserve(items.size());
    for (const ProtocolModelItem &item : std::as_const(items))
        names.append(item.name);
    for (const QString &name : std::as_const(names))
        setStatus(name, status);
}

void ProtocolModel::addProtocol(const QString &name, const QString &type, const QString &img, const QString &status,
                                const QStringList &tags)
{
    // Appended at the end; a name already present gets a second row, and the cache then points at
    // the newer one.
    const int row = int(items.size());
    beginInsertRows(QModelIndex(), row, row);
    items.append(ProtocolModelItem{name, type, img, status, uniqueSorted(tags)});
    nameIndex.insert(name, row);
    endInsertRows();
    Q_EMIT countChanged();
}

bool ProtocolModel::removeProtocol(const QString &name)
{
    const int row = indexOf(name);
    if (row < 0)
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    items.removeAt(row);
    // Rows after the removed one keep their now stale cache entries; the check in indexOf covers
    // them.
    nameIndex.remove(name);
    endRemoveRows();
    Q_EMIT countChanged();
    return true;
}

bool ProtocolModel::renameProtocol(const QString &old_name, const QString &new_name)
{
    const int row = indexOf(old_name);
    if (row < 0)
        return false;
    items[row].name = new_name;
    nameIndex.remove(old_name);
    nameIndex.insert(new_name, row);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {NameRole});
    return true;
}

void ProtocolModel::clear()
{
    // An empty model is left alone, so no reset and no countChanged are sent.
    if (items.isEmpty())
        return;
    beginResetModel();
    items.clear();
    nameIndex.clear();
    endResetModel();
    Q_EMIT countChanged();
}

void ProtocolModel::setProtocols(const QVariantMap &protocols)
{
    // Replaces every row; rows are added in the map's key order, which sorts them by name, each
    // with no tags.
    clear();
    for (auto it = protocols.cbegin(); it != protocols.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        QString status = entry.value(QStringLiteral("status")).toString();
        if (status.isEmpty())
            status = QStringLiteral("Disconnected");
        const QString type = entry.value(QStringLiteral("type")).toString();
        // A file written by hand or by an older version may carry no icon: the type's own.
        QString icon = entry.value(QStringLiteral("icon")).toString();
        if (icon.isEmpty())
            icon = ProtocolCatalogue::iconForTypeName(type);
        addProtocol(it.key(), type, icon, status, QStringList());
    }
}

QStringList ProtocolModel::uniqueSorted(const QStringList &tags)
{
    QStringList result = tags;
    // removeDuplicates keeps the first of each text, then std::sort orders them by QString's
    // case-sensitive comparison.
    result.removeDuplicates();
    std::sort(result.begin(), result.end());
    return result;
}
