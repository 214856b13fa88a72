-- Cursor's ACP agent is the cursor-agent program.

UPDATE agent_metadata
SET command = 'cursor-agent',
    agent_source_info = '{"binary_name":"cursor-agent"}',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = 'a0dfb1ec' AND backend = 'cursor' AND agent_source = 'builtin' AND command = 'cursor';
