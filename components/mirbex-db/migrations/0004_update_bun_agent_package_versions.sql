-- Newer ACP bridge packages for the built-in agents still launched through bun.

UPDATE agent_metadata
SET args = '["x","--bun","@agentclientprotocol/claude-agent-acp@0.33.1"]',
    updated_at = unixepoch() * 1000
WHERE id = '2d23ff1c' AND agent_source = 'builtin' AND backend = 'claude' AND command = 'bun'
  AND args IS NOT '["x","--bun","@agentclientprotocol/claude-agent-acp@0.33.1"]';

UPDATE agent_metadata
SET args = '["x","--bun","@zed-industries/codex-acp@0.14.0"]',
    updated_at = unixepoch() * 1000
WHERE id = '8e1acf31' AND agent_source = 'builtin' AND backend = 'codex' AND command = 'bun'
  AND args IS NOT '["x","--bun","@zed-industries/codex-acp@0.14.0"]';

UPDATE agent_metadata
SET args = '["x","--bun","@tencent-ai/codebuddy-code@2.97.0","--acp"]',
    updated_at = unixepoch() * 1000
WHERE id = '8b20fd41' AND agent_source = 'builtin' AND backend = 'codebuddy' AND command = 'bun'
  AND args IS NOT '["x","--bun","@tencent-ai/codebuddy-code@2.97.0","--acp"]';
