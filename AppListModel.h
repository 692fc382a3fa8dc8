// The windows the own user may share, for the share list. Until window
// sharing fills it the list stays empty; the views bind to its roles.
// Published to QML as "AppListModel" (see UiRegistration.h).
#pragma once

#include <QAbstractListModel>

class AppListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { NameRole = Qt::UserRole + 1, IsSharedRole };

    explicit AppListModel(QObject *parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
};
