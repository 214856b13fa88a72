-- The held chat replies read a chat at a time: a start reads each chat's
-- rows in their seq order, a few at a time as they are sent, by an index of
-- the chat and the seq, whatever the other chats hold. message: a reply
-- kept whole as it is sent (a command's answer, JSON of its text, buttons
-- and format; empty: a turn's reply, sent from its stored text).

CREATE INDEX IF NOT EXISTS idx_channel_outbox_chat ON channel_outbox(plugin_id, account_id, chat_id, seq);
ALTER TABLE channel_outbox ADD COLUMN message TEXT NOT NULL DEFAULT '';
