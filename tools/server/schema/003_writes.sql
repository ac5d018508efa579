-- The last write of each server's run that committed: a writer started
-- again after a commit whose acknowledgement never reached the server is
-- sent that batch again, and skips what is already in (counters added to
-- and the audit trail would have it twice). boot names the server's run.
CREATE TABLE registry_writes (
  server TEXT PRIMARY KEY,
  boot BIGINT NOT NULL,
  seq BIGINT NOT NULL
);

-- A card's slot and a slot's card are looked up by every card write.
CREATE INDEX cards_channel ON cards (channel);
CREATE INDEX slots_iccid ON slots (iccid);
