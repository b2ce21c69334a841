/*
 * A table model over a query it does not own. Its overrides read the query's current result on
 * demand, so the query must stay alive while views use the model.
 */
#pragma once
// DataSource1: the open result of a RemoteQuery as a table for DBGrid1.

#include <QAbstractTableModel>

class RemoteQuery;

class DataSource : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit DataSource(RemoteQuery *query, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    // Borrowed; the counts dereference it without a null check.
    RemoteQuery *query_;
};
