-- Claude Code and Codex CLI are launched from the managed Node runtime and ACP
-- tools, worked out at run time: their stored launch command goes.

UPDATE agent_metadata
SET command = NULL,
    args = '[]',
    agent_source_info = CASE
        WHEN json_valid(agent_source_info) THEN json_remove(agent_source_info, '$.bridge_binary')
        ELSE agent_source_info END,
    updated_at = unixepoch() * 1000
WHERE agent_source = 'builtin'
  AND ((id = '2d23ff1c' AND backend = 'claude') OR (id = '8e1acf31' AND backend = 'codex'))
  AND (command IS NOT NULL
       OR args IS NOT '[]'
       OR json_type(CASE WHEN json_valid(agent_source_info) THEN agent_source_info END, '$.bridge_binary') IS NOT NULL);
