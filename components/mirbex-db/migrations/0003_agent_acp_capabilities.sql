-- Launch command repairs of three built-in agents (only while they still hold
-- the shipped command) and the handshake data of ten built-in ACP agents
-- (only where none has been recorded yet).

UPDATE agent_metadata
SET command = 'qodercli',
    agent_source_info = json_set(coalesce(agent_source_info, '{}'), '$.binary_name', 'qodercli'),
    updated_at = unixepoch() * 1000
WHERE id = '1e4afc51'
  AND command = 'qoder'
  AND json_extract(CASE WHEN json_valid(agent_source_info) THEN agent_source_info END, '$.binary_name') = 'qoder';

UPDATE agent_metadata
SET command = 'vibe-acp',
    args = '[]',
    agent_source_info = json_set(coalesce(agent_source_info, '{}'), '$.binary_name', 'vibe-acp'),
    updated_at = unixepoch() * 1000
WHERE id = '65d0f5b2'
  AND command = 'vibe'
  AND (CASE WHEN json_valid(args) THEN json(args) END) = '[]'
  AND json_extract(CASE WHEN json_valid(agent_source_info) THEN agent_source_info END, '$.binary_name') = 'vibe';

UPDATE agent_metadata
SET command = 'kiro-cli-chat',
    agent_source_info = json_set(coalesce(agent_source_info, '{}'), '$.binary_name', 'kiro-cli-chat'),
    updated_at = unixepoch() * 1000
WHERE id = 'e044000d'
  AND command = 'kiro'
  AND json_extract(CASE WHEN json_valid(agent_source_info) THEN agent_source_info END, '$.binary_name') = 'kiro';

-- Handshake data: capabilities and login methods as the agents report them.
UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"session_capabilities":{"list":{}},"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true}}',
    auth_methods = '[{"id":"qodercli-login","name":"Use qodercli login","description":"Run qodercli login in a terminal"},{"id":"qoder-personal-access-token","name":"Use QODER_PERSONAL_ACCESS_TOKEN","description":"Set the QODER_PERSONAL_ACCESS_TOKEN environment variable","type":"env_var","vars":[{"name":"QODER_PERSONAL_ACCESS_TOKEN"}]}]',
    updated_at = unixepoch() * 1000
WHERE id = '1e4afc51' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"session_capabilities":{"list":{},"resume":{}},"mcp_capabilities":{"sse":true,"http":true}}',
    auth_methods = '[{"id":"openai","name":"Use OpenAI API key","description":"Use an OpenAI-compatible API key","_meta":{"type":"terminal","args":["--auth-type=openai"]}},{"id":"qwen-oauth","name":"Qwen OAuth","description":"Log in with a Qwen account","_meta":{"type":"terminal","args":["--auth-type=qwen-oauth"]}}]',
    updated_at = unixepoch() * 1000
WHERE id = '26a946ed' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"mcp_capabilities":{"http":true,"sse":true},"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"session_capabilities":{"list":{}}}',
    auth_methods = '[{"id":"copilot-login","name":"Log in with Copilot CLI","description":"Run copilot login in a terminal","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot Login"}}}]',
    updated_at = unixepoch() * 1000
WHERE id = '3cd9d436' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":{},"close":{}},"auth":{}}',
    auth_methods = '[{"id":"goose-provider","name":"Configure Provider","description":"Choose and configure a model provider for Goose"}]',
    updated_at = unixepoch() * 1000
WHERE id = '600c6601' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"audio":false,"embedded_context":true,"image":false},"session_capabilities":{"close":{},"fork":{},"list":{}}}',
    auth_methods = '[]',
    updated_at = unixepoch() * 1000
WHERE id = '65d0f5b2' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"prompt_capabilities":{"image":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"load_session":true,"delegate_tools_support":true}',
    auth_methods = '[{"id":"iOA","name":"Login with iOA","description":null},{"id":"external","name":"Login with Google/Github","description":null},{"id":"internal","name":"Login with WeChat","description":null},{"id":"selfhosted","name":"Login with Enterprise Domain","description":null}]',
    updated_at = unixepoch() * 1000
WHERE id = '8b20fd41' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"session_capabilities":{"list":{},"resume":{}},"prompt_capabilities":{"image":true,"embedded_context":true},"_meta":{"terminal_output":true,"terminal-auth":true}}',
    auth_methods = '[{"id":"device-pairing","name":"Login","description":"Log in to Factory by pairing this device"},{"id":"factory-api-key","name":"Factory API Key","description":"Use a Factory API key"}]',
    updated_at = unixepoch() * 1000
WHERE id = 'da386544' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{}}',
    auth_methods = '[{"id":"kiro-login","name":"Kiro Login","description":"Log in to Kiro"}]',
    updated_at = unixepoch() * 1000
WHERE id = 'e044000d' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"mcp_capabilities":{"http":true,"sse":false},"prompt_capabilities":{"audio":false,"embedded_context":true,"image":true},"session_capabilities":{"list":{},"resume":{}}}',
    auth_methods = '[{"id":"login","name":"Login with Kimi account","description":"Run kimi login in a terminal","_meta":{"terminal-auth":{"command":"kimi","args":["login"],"label":"Kimi Code Login","env":{},"type":"terminal"}}}]',
    updated_at = unixepoch() * 1000
WHERE id = 'e241c49c' AND agent_capabilities IS NULL AND auth_methods IS NULL;

UPDATE agent_metadata
SET agent_capabilities = '{"load_session":true,"prompt_capabilities":{"image":true},"session_capabilities":{"list":{}}}',
    auth_methods = '[]',
    updated_at = unixepoch() * 1000
WHERE id = 'eb895030' AND agent_capabilities IS NULL AND auth_methods IS NULL;
