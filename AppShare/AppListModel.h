// The share list for QML: one row per registered window (its title) and
// which row is the shared one. Used on the GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QVariant>

class AppListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { NameRole = 257, IsSharedRole = 258 };

    explicit AppListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void clearApps();
    void addApp(const QString &name, bool shared);
    int sharedRow() const { return m_sharedRow; }

public slots:
    bool setSharedApp(int row, QVariant state);

private:
    QStringList m_names;
    int m_sharedRow = -1;
};
