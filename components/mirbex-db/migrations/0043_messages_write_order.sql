-- A conversation lists its rows by time, and rows of one time in the order
-- they were written (their rowid), never by their random ids: a failure's
-- tip written in the millisecond of the message it answers comes after it.
-- A page steps over the rows before it in this index alone (an index's
-- entries end in the rowid, so they are kept in that order; scheduled-job
-- and skill-suggestion rows left out). It replaces the index by time and id.

CREATE INDEX IF NOT EXISTS idx_messages_conv_written ON messages(conversation_id, created_at) WHERE type NOT IN ('cron_trigger', 'skill_suggest');
DROP INDEX IF EXISTS idx_messages_conv_page;
