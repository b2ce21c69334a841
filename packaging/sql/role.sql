-- The role of tessel-apserver on the plant's PostgreSQL: it may connect to the
-- plant database, read the four tables and call the SAS function, and nothing
-- more. Run it in the plant database as its owner or a superuser:
--   runuser -u postgres -- psql -d plant -f /usr/share/tessel-apserver/postgresql/role.sql
-- then give the role its password:
--   runuser -u postgres -- psql -c '\password tessel_reader'
-- Running it again changes nothing.

DO $$
BEGIN
    CREATE ROLE tessel_reader LOGIN;
EXCEPTION WHEN duplicate_object THEN
    NULL;
END $$;

DO $$
BEGIN
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO tessel_reader', current_database());
END $$;

GRANT USAGE ON SCHEMA public, zovek TO tessel_reader;
GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc TO tessel_reader;
GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text) TO tessel_reader;
