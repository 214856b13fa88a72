-- The chat replies the channels hold: each row is a reply being streamed
-- or a final still to be delivered (undelivered), written when it is held
-- and deleted when it is delivered, given up or dropped. A start sends what
-- it finds, each chat's rows in their seq order. account_id: the platform
-- account that took the message the reply answers (empty: any).

CREATE TABLE IF NOT EXISTS channel_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    account_id TEXT NOT NULL DEFAULT '',
    message_id TEXT NOT NULL DEFAULT '',
    conversation_id TEXT NOT NULL DEFAULT '',
    turn_key TEXT NOT NULL DEFAULT '',
    user_id TEXT NOT NULL DEFAULT '',
    reply_to TEXT NOT NULL DEFAULT '',
    reply_context TEXT NOT NULL DEFAULT '',
    undelivered INTEGER NOT NULL DEFAULT 0,
    moved INTEGER NOT NULL DEFAULT 0,
    file TEXT NOT NULL DEFAULT '',
    image INTEGER NOT NULL DEFAULT 0,
    file_name TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '',
    held_at INTEGER NOT NULL
);
