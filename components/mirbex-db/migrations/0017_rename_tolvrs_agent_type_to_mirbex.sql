-- The stored agent type "tolvrs" is "mirbex" from now on.

UPDATE conversations SET type = 'mirbex' WHERE type = 'tolvrs';
UPDATE agent_metadata
SET agent_type = 'mirbex',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE agent_type = 'tolvrs';
UPDATE cron_jobs SET agent_type = 'mirbex' WHERE agent_type = 'tolvrs';
UPDATE assistant_sessions SET agent_type = 'mirbex' WHERE agent_type = 'tolvrs';
UPDATE assistants SET preset_agent_type = 'mirbex' WHERE preset_agent_type = 'tolvrs';
UPDATE assistant_overrides SET preset_agent_type = 'mirbex' WHERE preset_agent_type = 'tolvrs';
