#include "apserver/postgres/postgres_results.h"

#include <libpq-fe.h>

namespace apserver {

void PostgresResultDeleter::operator()(PGresult *r) const {
    PQclear(r);
}

bool isOk(const PGresult *result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

QString connectionErrorText(PGconn *conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

QString resultErrorText(PGconn *conn, const PGresult *result) {
    if (!result)
        return connectionErrorText(conn);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary)
        return QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    QString text = QStringLiteral("%1: %2").arg(QString::fromUtf8(severity ? severity : "ERROR"),
                                                QString::fromUtf8(primary));
    if (const char *detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
        text += QStringLiteral("\nDETAIL: ") + QString::fromUtf8(detail);
    if (const char *hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT))
        text += QStringLiteral("\nHINT: ") + QString::fromUtf8(hint);
    return text;
}

QString postgresErrorCode(const PGresult *result) {
    if (!result)
        return {};
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!code)
        return {};
    return QStringLiteral("%1 %2").arg(QLatin1String(severity ? severity : "ERROR"),
                                       QLatin1String(code));
}

bool endsSession(const PGresult *result) {
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (qstrcmp(severity, "FATAL") == 0 || qstrcmp(severity, "PANIC") == 0);
}

QStringList columnsOf(const PGresult *result) {
    QStringList columns;
    for (int c = 0; c < PQnfields(result); ++c)
        columns << QString::fromUtf8(PQfname(result, c));
    return columns;
}

wire::Row rowOf(const PGresult *result) {
    const int columns = PQnfields(result);
    wire::Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, 0, c))
            row.append(std::nullopt);
        else
            row.append(wire::textFromUtf8(
                QByteArrayView(PQgetvalue(result, 0, c), PQgetlength(result, 0, c))));
    }
    return row;
}

} // namespace apserver
