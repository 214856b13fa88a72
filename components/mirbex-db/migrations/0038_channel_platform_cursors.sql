-- The position a chat platform hands out with what it delivers (Weixin's
-- getupdates cursor), kept once every message it delivered before it is
-- kept in channel_intake: a start asks the platform for what came after it.

CREATE TABLE IF NOT EXISTS channel_platform_cursors (
    plugin_id TEXT PRIMARY KEY NOT NULL,
    cursor TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
