/*
 * Adds two roles to the base class's role names, while rowCount is 0 for any parent, so views
 * create no rows.
 */
#include "AppListModel.h"

int AppListModel::rowCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent);
    return 0;
}

QVariant AppListModel::data(const QModelIndex &index, int role) const
{
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
}

QHash<int, QByteArray> AppListModel::roleNames() const
{
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles.insert(NameRole, "name");
    roles.insert(IsSharedRole, "isShared");
    return roles;
}
