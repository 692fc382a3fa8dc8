/*
 * Keeps titles in m_names and the one shared row as an index, and wraps changes in the reset,
 * insert or dataChanged signals that views need to follow them. clearApps and then addApp calls
 * rebuild the list, while setSharedApp moves or clears the mark.
 */
#include "AppListModel.h"

AppListModel::AppListModel(QObject *parent) : QAbstractListModel(parent) { }

// A flat list has no children, so a valid parent gets 0.
int AppListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_names.size(); }

QVariant AppListModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    if (row < 0 || row >= m_names.size())
        return QVariant();
    if (role == Qt::DisplayRole || role == NameRole)
        return m_names.at(row);
    if (role == IsSharedRole)
        return row == m_sharedRow;
    return QVariant();
}

QHash<int, QByteArray> AppListModel::roleNames() const
{
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles[NameRole] = "name";
    roles[IsSharedRole] = "isShared";
    return roles;
}

void AppListModel::clearApps()
{
    beginResetModel();
    m_names.clear();
    m_sharedRow = -1;
    endResetModel();
}

void AppListModel::addApp(const QString &name, bool shared)
{
    if (name.isEmpty())
        return;
    const int row = m_names.size();
    beginInsertRows(QModelIndex(), row, row);
    m_names.append(name);
    if (shared)
        m_sharedRow = row;
    endInsertRows();
}

bool AppListModel::setSharedApp(int row, QVariant state)
{
    if (state == QVariant(true)) {
        const int previous = m_sharedRow;
        m_sharedRow = row;
        // The row that loses the mark is signalled too, as its isShared value changes as well.
        if (previous != row && previous >= 0 && previous < m_names.size())
            emit dataChanged(index(previous), index(previous));
        emit dataChanged(index(row), index(row));
        return true;
    }
    // Clearing works on the shared row alone; for another row nothing changes and false is
    // returned.
    if (row != m_sharedRow)
        return false;
    m_sharedRow = -1;
    emit dataChanged(index(row), index(row));
    return true;
}
