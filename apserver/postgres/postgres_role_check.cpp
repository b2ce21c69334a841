#include "apserver/postgres/postgres_role_check.h"

#include "apserver/service/server_log.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <libpq-fe.h>

namespace apserver {

// The plant tables are the ones the role's search path finds, as the
// station's queries do; the privilege functions count grants to PUBLIC and
// through other roles.
const char *const PostgresRoleQuery = R"sql(
SELECT current_user, r.rolsuper, r.rolreplication, r.rolbypassrls,
       array_to_string(ARRAY(
         SELECT g FROM unnest(ARRAY['pg_signal_backend', 'pg_read_server_files',
                                    'pg_write_server_files', 'pg_execute_server_program']) AS g
          WHERE EXISTS (SELECT 1 FROM pg_roles WHERE rolname = g)
            AND pg_has_role(current_user, g, 'MEMBER')), ', '),
       array_to_string(ARRAY(
         SELECT p || ' on ' || t
           FROM unnest(ARRAY['g_sn_keyparts', 'g_sn_status', 'sys_part', 'vpd_sas_alloc']) AS t
          CROSS JOIN unnest(ARRAY['INSERT', 'UPDATE', 'DELETE', 'TRUNCATE']) AS p
          WHERE to_regclass(t) IS NOT NULL
            AND CASE WHEN p IN ('INSERT', 'UPDATE') THEN has_any_column_privilege(to_regclass(t), p)
                     ELSE has_table_privilege(to_regclass(t), p) END), ', ')
  FROM pg_roles r
 WHERE r.rolname = current_user
)sql";

namespace {

// Each worker connects on its own: the warning is written once per finding.
void warnOnce(const QString &text) {
    static QMutex mutex;
    static QString warned;
    QMutexLocker lock(&mutex);
    if (warned == text)
        return;
    warned = text;
    writeLogLine(QStringLiteral("tessel-apserver: warning: ") + text, LogPriority::Warning);
}

} // namespace

bool judgePostgresRole(const PGresult *result, bool acceptPrivileged, DatabaseFault *fault) {
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
        fault->kind = DatabaseFault::Kind::Failed;
        fault->detail = QStringLiteral("Cannot check the database role: %1")
                            .arg(oneLine(QString::fromUtf8(PQresultErrorMessage(result))));
        return false;
    }
    auto text = [&](int column) { return QString::fromUtf8(PQgetvalue(result, 0, column)); };
    auto flag = [&](int column) { return text(column) == QLatin1String("t"); };
    QStringList found;
    // A superuser may do everything else on the list as well.
    if (flag(1)) {
        found << QStringLiteral("superuser");
    } else {
        if (flag(2))
            found << QStringLiteral("replication");
        if (flag(3))
            found << QStringLiteral("bypasses row level security");
        if (!text(4).isEmpty())
            found << QStringLiteral("member of ") + text(4);
        if (!text(5).isEmpty())
            found << text(5);
    }
    if (found.isEmpty())
        return true;
    const QString role = QStringLiteral("database role \"%1\" may do more than read: %2")
                             .arg(text(0), found.join(QLatin1String("; ")));
    if (acceptPrivileged) {
        warnOnce(role + QStringLiteral(" (accepted by --accept-privileged-role)"));
        return true;
    }
    fault->kind = DatabaseFault::Kind::Misconfigured;
    fault->detail =
        QStringLiteral("The %1. Give tessel-apserver a role that may only read the plant "
                       "tables (tessel-apserver --help), or accept this one with "
                       "--accept-privileged-role")
            .arg(role);
    return false;
}

} // namespace apserver
