-- The card registry: boards, their slots, the cards by ICCID with where each
-- is and was, the last result of each job per card and the cards' counters.
-- Times are milliseconds since the epoch. One text for SQLite and PostgreSQL.

CREATE TABLE boards (
  board BIGINT PRIMARY KEY,
  address TEXT,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  server TEXT NOT NULL
);

CREATE TABLE slots (
  channel BIGINT PRIMARY KEY,
  board BIGINT NOT NULL,
  slot INTEGER NOT NULL,
  state TEXT NOT NULL,
  iccid TEXT,
  updated BIGINT NOT NULL,
  server TEXT NOT NULL
);

-- channel and server are where the card is now (null: in no slot);
-- prev_channel and prev_server where it was before, until moved_at.
CREATE TABLE cards (
  iccid TEXT PRIMARY KEY,
  imsi TEXT,
  atr TEXT,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  channel BIGINT,
  server TEXT,
  prev_channel BIGINT,
  prev_server TEXT,
  moved_at BIGINT
);

-- One row per thing that happened to a card: seen first, moved, taken out.
CREATE TABLE card_history (
  iccid TEXT NOT NULL,
  at_ms BIGINT NOT NULL,
  event TEXT NOT NULL,
  channel BIGINT,
  server TEXT,
  from_channel BIGINT,
  from_server TEXT
);
CREATE INDEX card_history_iccid ON card_history (iccid, at_ms);

-- Outcomes only: a result says whether the card's answers matched, never
-- what they were (no SRES, no Kc).
CREATE TABLE job_results (
  iccid TEXT NOT NULL,
  job TEXT NOT NULL,
  outcome TEXT NOT NULL,
  detail TEXT,
  started BIGINT NOT NULL,
  finished BIGINT NOT NULL,
  server TEXT NOT NULL,
  PRIMARY KEY (iccid, job)
);

CREATE TABLE card_counters (
  iccid TEXT PRIMARY KEY,
  resets BIGINT NOT NULL DEFAULT 0,
  timeouts BIGINT NOT NULL DEFAULT 0,
  bad_digests BIGINT NOT NULL DEFAULT 0,
  sw_errors BIGINT NOT NULL DEFAULT 0
);

-- The servers that wrote here, with the address of their HTTP API.
CREATE TABLE servers (
  name TEXT PRIMARY KEY,
  api TEXT,
  started BIGINT NOT NULL,
  last_seen BIGINT NOT NULL
);
