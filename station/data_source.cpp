/*
 * Presents a query's result as a read-only table without keeping a copy: counts, cells and
 * headings are fetched from the query when a view asks. A change of the query's active state
 * resets the model, so attached views ask again.
 */
#include "station/data_source.h"

#include "dblink/remote_query.h"

DataSource::DataSource(RemoteQuery *query, QObject *parent)
    : QAbstractTableModel(parent), query_(query) {
    // The result only changes as a whole, when the query opens or closes.
    connect(query_, &RemoteQuery::activeChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int DataSource::rowCount(const QModelIndex &parent) const {
    return parent.isValid() || !query_->Active() ? 0 : int(query_->result().rows.size());
}

int DataSource::columnCount(const QModelIndex &parent) const {
    return parent.isValid() || !query_->Active() ? 0 : int(query_->result().columns.size());
}

QVariant DataSource::data(const QModelIndex &index, int role) const {
    // The counts are zero while the query is closed, so a stale index is turned away here before
    // result() is read.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount() ||
        index.column() >= columnCount())
        return QVariant();
    const wire::Cell &cell = query_->result().rows.at(index.row()).at(index.column());
    // A cell without a value shows as empty text.
    return cell ? *cell : QString();
}

QVariant DataSource::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Horizontal)
        return section < columnCount() ? QVariant(query_->result().columns.at(section))
                                       : QVariant();
    return QAbstractTableModel::headerData(section, orientation, role);
}
