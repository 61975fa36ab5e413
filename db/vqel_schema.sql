-- Survey database (vqel.db): every table and view that the data handler reads
-- or writes. The survey system owns the content; this file creates an empty
-- database of the same shape for tests, the demo and a fresh survey set-up.
-- Applied with the sqlite3 library (or: sqlite3 vqel.db < vqel_schema.sql).

-- Version of the database layout.
CREATE TABLE IF NOT EXISTS qel_version (
  current_version     INTEGER NOT NULL,
  current_versionname TEXT
);

-- Processes of the survey system; a PAVR process is named
-- PAVR_<model>_<serial> in upper case.
CREATE TABLE IF NOT EXISTS process (
  pid         INTEGER PRIMARY KEY,
  processname TEXT NOT NULL
);

-- Datagram distribution processes (BRQ), one per sounder.
CREATE TABLE IF NOT EXISTS brq_parameters (
  id           INTEGER PRIMARY KEY,
  soundertype  INTEGER NOT NULL,
  serialnumber INTEGER NOT NULL
);

-- Processing parameters of a PAVR process; id is the process' pid.
CREATE TABLE IF NOT EXISTS pavr_parameters (
  id                     INTEGER PRIMARY KEY,
  brq_process_id         INTEGER NOT NULL,
  pavr_path              TEXT,
  pavr_argument_str      TEXT,
  grid_num_of_cells_x    INTEGER,
  grid_num_of_cells_y    INTEGER,
  grid_size_of_cells_x   INTEGER,
  grid_size_of_cells_y   INTEGER,
  max_interpol_seconds   INTEGER,
  max_interpol_meters    INTEGER,
  ping_interval_treshold INTEGER,
  best_fit_plane_index   INTEGER,
  grid_action            TEXT,
  comment                TEXT
);

CREATE VIEW IF NOT EXISTS pavr_all_parameters_v AS
  SELECT process.processname AS processname, pavr_parameters.*
  FROM process JOIN pavr_parameters ON pavr_parameters.id = process.pid;

-- Receivers of datagrams and derived records, per sounder.
CREATE TABLE IF NOT EXISTS datagram_dist (
  conf_id      INTEGER PRIMARY KEY,
  soundertype  INTEGER NOT NULL,
  serialnumber INTEGER NOT NULL,
  datagram     TEXT,
  ip           TEXT,
  port         INTEGER,
  udp_tcp      INTEGER,
  distr_mode   INTEGER,
  distr_param  INTEGER,
  intern       INTEGER
);

-- Running processes: one row per process name.
CREATE TABLE IF NOT EXISTS pid_list (
  pid       INTEGER,
  proc_name TEXT
);

-- Typed tokens: the name (upper case) points at one row of one value table.
CREATE TABLE IF NOT EXISTS token_value (
  value_id       INTEGER NOT NULL,
  token          TEXT NOT NULL,
  description_id INTEGER
);
CREATE TABLE IF NOT EXISTS float_values (
  id    INTEGER PRIMARY KEY,
  value REAL
);
CREATE TABLE IF NOT EXISTS integer_values (
  id    INTEGER PRIMARY KEY,
  value INTEGER
);
CREATE TABLE IF NOT EXISTS varchar_values (
  id    INTEGER PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS descriptions_language (
  id             INTEGER NOT NULL,
  language       INTEGER NOT NULL,
  description_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS descriptions (
  id          INTEGER PRIMARY KEY,
  description TEXT
);

-- Operator message catalogue: one text per number and language.
CREATE TABLE IF NOT EXISTS messages (
  number      INTEGER NOT NULL,
  lang        INTEGER NOT NULL,
  mess        TEXT,
  type        INTEGER,
  typeLogging INTEGER
);

-- Message log: one row per arrival (UTC date, milliseconds since midnight).
CREATE TABLE IF NOT EXISTS arrivedMessages (
  dateYYYYMMDD          INTEGER NOT NULL,
  millisecSinceMidnight INTEGER NOT NULL,
  number                INTEGER NOT NULL
);
-- The formatted text of an arrival.
CREATE TABLE IF NOT EXISTS arrivedMessagesString (
  dateYYYYMMDD          INTEGER NOT NULL,
  millisecSinceMidnight INTEGER NOT NULL,
  lang                  INTEGER NOT NULL,
  mess                  TEXT
);

-- Operators and the messages they asked not to pop up again.
CREATE TABLE IF NOT EXISTS users (
  id   INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS disabled_popup_mess (
  id      INTEGER NOT NULL,
  type    INTEGER,
  number  INTEGER,
  message TEXT
);
