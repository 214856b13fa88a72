-- A platform's position is one account's (Weixin's getupdates cursor is
-- handed out to the bot account that polls): a login as another account
-- keeps the first one's position for its return. Keyed by plugin and
-- account; a position kept before accounts were recorded (a bare text) is
-- kept under the empty account, the plugin's one account's.

CREATE TABLE channel_platform_cursors_by_account (
    plugin_id TEXT NOT NULL,
    account TEXT NOT NULL,
    cursor TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (plugin_id, account)
);

INSERT INTO channel_platform_cursors_by_account (plugin_id, account, cursor, updated_at)
SELECT plugin_id,
       CASE
           WHEN typeof(cursor) <> 'text' THEN ''
           WHEN NOT json_valid(cursor) THEN ''
           WHEN json_type(cursor, '$.account') IS NOT 'text' THEN ''
           ELSE json_extract(cursor, '$.account')
       END,
       cursor,
       updated_at
FROM channel_platform_cursors;

DROP TABLE channel_platform_cursors;

ALTER TABLE channel_platform_cursors_by_account RENAME TO channel_platform_cursors;
