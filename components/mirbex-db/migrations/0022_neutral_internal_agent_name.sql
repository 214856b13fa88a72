-- The internal agent gets a neutral name.

UPDATE agent_metadata
SET name = 'Built-in CLI',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '632f31d2' AND agent_source = 'internal' AND name = 'Mirbex CLI';
