-- The id of the stored user message that carries a waiting chat message,
-- noted before its turn is sent: a start after a crash looks that message up
-- by it (answered: the row is crossed off; stored and unanswered: its turn
-- runs again; not stored: the message is sent). The rows a merged turn
-- carried share one id.

ALTER TABLE channel_intake ADD COLUMN stored_key TEXT;

CREATE INDEX IF NOT EXISTS idx_channel_intake_stored_key ON channel_intake(stored_key) WHERE stored_key IS NOT NULL AND done_at IS NULL;
