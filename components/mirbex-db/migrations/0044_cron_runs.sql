-- The scheduled runs in flight: a row a run, written before the run's
-- prompt is sent and deleted once both the run's outcome is written on its
-- job (booked) and its turn has ended with its follow-ups (ended). A start
-- reads them to know a run a stop cut, whatever was changed of its job
-- since. message_id: the id the run's prompt is stored under; due_at: the
-- due time of a timed run (NULL: a run outside the schedule); relay_source
-- and relay_chat: the chat the run's answer goes to (NULL: none);
-- applied_mode and previous_mode: the session mode the run applied and the
-- one it sets back (NULL: none switched).

CREATE TABLE IF NOT EXISTS cron_runs (
    message_id TEXT PRIMARY KEY NOT NULL,
    job_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    due_at INTEGER,
    relay_source TEXT,
    relay_chat TEXT,
    applied_mode TEXT,
    previous_mode TEXT,
    booked INTEGER NOT NULL DEFAULT 0,
    ended INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cron_runs_job ON cron_runs(job_id);
