-- Tessel manufacturing database, PostgreSQL dialect.
-- Identifiers are unquoted, so PostgreSQL folds them to lower case; the
-- station's queries name them unquoted as well.
-- No foreign keys: a plant's key-part records may name parts that its part
-- table lacks, and the lookups must see such rows as they are.

CREATE TABLE SYS_PART (
    PART_ID bigint PRIMARY KEY,
    PART_NO text NOT NULL
);

CREATE TABLE G_SN_STATUS (
    SERIAL_NUMBER text NOT NULL,
    MODEL_ID bigint,
    OUT_PROCESS_TIME timestamp
);

CREATE TABLE G_SN_KEYPARTS (
    SERIAL_NUMBER text NOT NULL,
    ITEM_PART_SN text NOT NULL,
    ITEM_PART_ID bigint,
    UPDATE_TIME timestamp
);

CREATE TABLE VPD_SAS_ALLOC (
    ITEM_PART_SN text NOT NULL PRIMARY KEY,
    SAS_SEQ bigint NOT NULL CHECK (SAS_SEQ BETWEEN 0 AND 4294967295)
);

CREATE SCHEMA zovek;

-- The board's SAS address: the prefix and SAS_SEQ as eight upper-case hex
-- digits; NULL when the board has no allocation. The table is found through
-- the caller's search_path, like the tables of the station's queries.
-- PL/pgSQL keeps the lookup's plan for the session. A SQL function that reads
-- a table is never inlined, and is parsed and planned again in every query
-- that calls it.
-- A plant may declare SAS_SEQ as numeric(10) and leave out the range check:
-- a number outside 0..4294967295 is an error, since eight digits would cut it
-- into a wrong address.
CREATE FUNCTION zovek.get_vpd_sasmac(board_sn text, prefix text) RETURNS text
    LANGUAGE plpgsql STABLE STRICT PARALLEL SAFE
AS $$
DECLARE
    seq numeric := (SELECT a.SAS_SEQ FROM VPD_SAS_ALLOC a WHERE a.ITEM_PART_SN = board_sn);
BEGIN
    IF seq IS NULL THEN
        RETURN NULL;
    END IF;
    IF seq < 0 OR seq > 4294967295 OR seq <> trunc(seq) THEN
        RAISE EXCEPTION 'VPD_SAS_ALLOC.SAS_SEQ is not in 0..4294967295';
    END IF;
    RETURN prefix || upper(lpad(to_hex(seq::bigint), 8, '0'));
END
$$;

-- @indexes: everything below may run after a bulk load.
CREATE INDEX G_SN_KEYPARTS_ITEM_PART_SN ON G_SN_KEYPARTS (ITEM_PART_SN);
CREATE INDEX G_SN_KEYPARTS_SERIAL_NUMBER ON G_SN_KEYPARTS (SERIAL_NUMBER);
CREATE INDEX G_SN_STATUS_SERIAL_NUMBER ON G_SN_STATUS (SERIAL_NUMBER);
