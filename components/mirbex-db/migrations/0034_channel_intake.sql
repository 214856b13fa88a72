-- The chat messages the channels took in: each row is stored before the
-- platform hears the message arrived, waits (done_at NULL) until the turn
-- that carries it is stored, and is then kept, without its payload, as a
-- seen platform id for the duplicate check until it ages out. sending_at
-- and session_id: when a turn carrying it was being sent, and for which
-- chat session (a start after a crash then finds whether that turn was
-- stored).

CREATE TABLE IF NOT EXISTS channel_intake (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_id TEXT,
    payload TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    done_at INTEGER,
    sending_at INTEGER,
    session_id TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_intake_message ON channel_intake(platform, chat_id, message_id) WHERE message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_channel_intake_waiting ON channel_intake(seq) WHERE done_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_channel_intake_received ON channel_intake(received_at);
