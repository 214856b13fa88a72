-- The internal agent looks for skills in .mirbex-cli/skills.

UPDATE agent_metadata
SET name = 'Mirbex CLI',
    native_skills_dirs = '[".mirbex-cli/skills"]',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '632f31d2' AND agent_type = 'tolvrs' AND agent_source = 'internal' AND name = 'Mirbex CLI'
  AND native_skills_dirs IS NOT '[".mirbex-cli/skills"]';
