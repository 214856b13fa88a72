-- Conversations kept a copy of each MCP server's transport in
-- extra.session_mcp_servers, environment values and headers included. Those
-- two keys are removed from every element; everything else stays in place and
-- rows without them are not written.

UPDATE conversations
SET extra = json_set(extra, '$.session_mcp_servers', json((
        SELECT json_group_array(json(CASE
                   WHEN e.type = 'object' THEN json_remove(e.value, '$.transport.env', '$.transport.headers')
                   ELSE conversations.extra -> e.fullkey END))
        FROM json_each(conversations.extra, '$.session_mcp_servers') AS e)))
WHERE id IN (
    SELECT c.id
    FROM conversations AS c,
         json_each(CASE WHEN json_valid(c.extra) THEN c.extra END, '$.session_mcp_servers') AS e
    WHERE json_type(CASE WHEN json_valid(c.extra) THEN c.extra END, '$.session_mcp_servers') = 'array'
      AND e.type = 'object'
      AND (json_type(e.value, '$.transport.env') IS NOT NULL
           OR json_type(e.value, '$.transport.headers') IS NOT NULL));
