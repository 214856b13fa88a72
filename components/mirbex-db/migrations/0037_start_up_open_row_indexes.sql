-- What a start reads of the history, held by indexes of only what it looks
-- for, so that a start costs the same whatever the store holds: the agent's
-- text, thinking and tool-call rows left "work" or "pending" (by time, the
-- order they are closed in), and the conversations whose turn was running.
-- Both hold a few rows at most: a finished row or turn leaves its index.
-- The conditions are spelled as comparisons, not lists of constants, so that
-- a message or a conversation written builds no temporary index to test them.

CREATE INDEX IF NOT EXISTS idx_messages_open_agent_rows ON messages(created_at) WHERE position = 'left' AND (status = 'work' OR status = 'pending') AND (type = 'text' OR type = 'thinking' OR type = 'tool_call');
CREATE INDEX IF NOT EXISTS idx_conversations_running_turn ON conversations(running_turn_id) WHERE running_turn_id IS NOT NULL;
