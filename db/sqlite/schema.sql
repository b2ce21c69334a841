-- Tessel manufacturing database, SQLite dialect.
-- Dates are text 'YYYY-MM-DD HH:MM:SS' so that strftime() can read them.
-- No foreign keys: a plant's key-part records may name parts that its part
-- table lacks, and the lookups must see such rows as they are.
-- The SAS address function get_vpd_sasmac(serial, prefix) is not stored in the
-- database: the server registers it on each connection.

CREATE TABLE SYS_PART (
    PART_ID INTEGER PRIMARY KEY,
    PART_NO TEXT NOT NULL
);

CREATE TABLE G_SN_STATUS (
    SERIAL_NUMBER TEXT NOT NULL,
    MODEL_ID INTEGER,
    OUT_PROCESS_TIME TEXT
        CHECK (OUT_PROCESS_TIME GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]')
);

CREATE TABLE G_SN_KEYPARTS (
    SERIAL_NUMBER TEXT NOT NULL,
    ITEM_PART_SN TEXT NOT NULL,
    ITEM_PART_ID INTEGER,
    UPDATE_TIME TEXT
        CHECK (UPDATE_TIME GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]')
);

CREATE TABLE VPD_SAS_ALLOC (
    ITEM_PART_SN TEXT NOT NULL PRIMARY KEY,
    SAS_SEQ INTEGER NOT NULL
        CHECK (typeof(SAS_SEQ) = 'integer' AND SAS_SEQ BETWEEN 0 AND 4294967295)
);

-- @indexes: everything below may run after a bulk load.
CREATE INDEX G_SN_KEYPARTS_ITEM_PART_SN ON G_SN_KEYPARTS (ITEM_PART_SN);
CREATE INDEX G_SN_KEYPARTS_SERIAL_NUMBER ON G_SN_KEYPARTS (SERIAL_NUMBER);
CREATE INDEX G_SN_STATUS_SERIAL_NUMBER ON G_SN_STATUS (SERIAL_NUMBER);
