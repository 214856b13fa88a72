-- Turn state of conversations, and the paired device that approved a
-- scheduled job. No row is rewritten.

ALTER TABLE conversations ADD COLUMN last_turn_id TEXT;
ALTER TABLE conversations ADD COLUMN last_turn_outcome TEXT CHECK (last_turn_outcome IS NULL OR last_turn_outcome IN ('ok', 'error', 'cancelled'));
ALTER TABLE conversations ADD COLUMN last_turn_ended_at INTEGER;
ALTER TABLE conversations ADD COLUMN last_turn_boot TEXT;
ALTER TABLE conversations ADD COLUMN last_turn_seq INTEGER;
ALTER TABLE conversations ADD COLUMN running_turn_id TEXT;
ALTER TABLE cron_jobs ADD COLUMN approved_by_device TEXT;
