-- Who holds which card, kept for a restart: the lease in force and the
-- user's lease a maintenance lease suspended, with the time it had left.
-- card is an ICCID or "slot:ID" (the slots of this server's boards).
CREATE TABLE leases (
  server TEXT NOT NULL,
  card TEXT NOT NULL,
  holder TEXT NOT NULL,
  granted BIGINT NOT NULL,
  expires BIGINT NOT NULL,
  maintenance INTEGER NOT NULL,
  suspended_holder TEXT,
  suspended_granted BIGINT,
  suspended_left BIGINT,
  PRIMARY KEY (server, card)
);

-- Who (a token's name) did what to which card and when, and the answer.
CREATE TABLE audit (
  server TEXT NOT NULL,
  at_ms BIGINT NOT NULL,
  who TEXT NOT NULL,
  action TEXT NOT NULL,
  card TEXT,
  status INTEGER NOT NULL,
  detail TEXT
);
CREATE INDEX audit_at ON audit (at_ms);
