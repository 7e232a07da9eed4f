// The list model behind the main page's grid of connections: one row per connection with
// its name, type name, icon and status text, plus its tag names (read through the view
// model, not through a role). It only stores what the view model gives it.
// Thread: GUI thread only; not locked.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariantMap>

struct ProtocolModelItem
{
    QString name;
    QString type;
    QString img;
    QString protocolStatus;
    QStringList tags;
};

class ProtocolModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Roles { NameRole = Qt::UserRole + 1, TypeRole, ImgRole, ProtocolStatusRole };

    explicit ProtocolModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int indexOf(const QString &name) const;
    QStringList tags(const QString &name) const;
    void setTags(const QString &name, const QStringList &tags);
    bool setStatus(const QString &name, const QString &status);
    void setAllDisconnected();
    void setAllConnected();
    void addProtocol(const QString &name, const QString &type, const QString &img, const QString &status,
                     const QStringList &tags);
    bool removeProtocol(const QString &name);
    bool renameProtocol(const QString &old_name, const QString &new_name);
    void clear();
    // Rebuilds the rows from an import result: name -> {"type", "icon", optional "status"}.
    void setProtocols(const QVariantMap &protocols);

Q_SIGNALS:
    void countChanged();

private:
    int count() const { return rowCount(); }
    void setAllStatuses(const QString &status);
    static QStringList uniqueSorted(const QStringList &tags);

    // Name -> row. A cache only: every hit is checked against the row, so entries left
    // stale by a removal send the lookup to the scan instead of being renumbered.
    QHash<QString, int> nameIndex;
    QList<ProtocolModelItem> items;
};
