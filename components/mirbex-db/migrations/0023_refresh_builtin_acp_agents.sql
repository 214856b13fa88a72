-- Codex CLI's unattended mode and cached handshake data, CodeBuddy's package
-- version and Gemini CLI's ACP flag.

UPDATE agent_metadata
SET yolo_id = 'agent-full-access',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '8e1acf31' AND agent_source = 'builtin' AND backend = 'codex' AND yolo_id = 'full-access';

-- The next handshake records these again; agent_capabilities stays.
UPDATE agent_metadata
SET config_options = NULL,
    available_modes = NULL,
    available_models = NULL,
    available_commands = NULL,
    auth_methods = NULL,
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '8e1acf31' AND agent_source = 'builtin' AND backend = 'codex'
  AND (config_options IS NOT NULL OR available_modes IS NOT NULL OR available_models IS NOT NULL
       OR available_commands IS NOT NULL OR auth_methods IS NOT NULL);

UPDATE agent_metadata
SET args = '["-y","--package","@tencent-ai/codebuddy-code@2.161.4","codebuddy","--acp"]',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = '8b20fd41' AND agent_source = 'builtin' AND backend = 'codebuddy' AND command = 'npx'
  AND (CASE WHEN json_valid(args) THEN json(args) END) = '["-y","--package","@tencent-ai/codebuddy-code@2.97.0","codebuddy","--acp"]';

UPDATE agent_metadata
SET args = '["--acp"]',
    updated_at = CAST(unixepoch('subsec') * 1000 AS INTEGER)
WHERE id = 'cc126dd5' AND agent_source = 'builtin' AND backend = 'gemini'
  AND (CASE WHEN json_valid(args) THEN json(args) END) = '["--experimental-acp"]';
