-- A page of a conversation's messages steps over the rows before it in this
-- index alone: the conversation's rows that pages show (scheduled-job and
-- skill-suggestion rows left out), by time and id in page order.

CREATE INDEX IF NOT EXISTS idx_messages_conv_page ON messages(conversation_id, created_at, id) WHERE type NOT IN ('cron_trigger', 'skill_suggest');
