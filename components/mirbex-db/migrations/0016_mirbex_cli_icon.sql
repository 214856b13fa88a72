-- Icon of the internal agent.

UPDATE agent_metadata
SET icon = '/api/assets/logos/brand/mirbex.svg',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '632f31d2' AND agent_type = 'tolvrs' AND agent_source = 'internal'
  AND icon = '/api/assets/logos/brand/tolv.svg';
