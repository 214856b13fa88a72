-- OpenClaw as an ACP agent. An existing row with this id gets the shipped
-- values again; its creation time and handshake data stay.

INSERT INTO agent_metadata (
    id, icon, name, backend, agent_type, agent_source, agent_source_info, enabled,
    command, args, env, native_skills_dirs, behavior_policy, yolo_id, sort_order,
    created_at, updated_at)
VALUES (
    'b7e8a9c4', '/api/assets/logos/tools/openclaw.svg', 'OpenClaw', 'openclaw', 'acp', 'builtin',
    '{"binary_name":"openclaw"}', 1,
    'openclaw', '["acp"]', '[]', NULL, '{"supports_side_question":false}', NULL, 3140,
    CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER))
ON CONFLICT (id) DO UPDATE SET
    icon = excluded.icon,
    name = excluded.name,
    backend = excluded.backend,
    agent_type = excluded.agent_type,
    agent_source = excluded.agent_source,
    agent_source_info = excluded.agent_source_info,
    enabled = excluded.enabled,
    command = excluded.command,
    args = excluded.args,
    env = excluded.env,
    native_skills_dirs = excluded.native_skills_dirs,
    behavior_policy = excluded.behavior_policy,
    yolo_id = excluded.yolo_id,
    sort_order = excluded.sort_order,
    updated_at = excluded.updated_at
WHERE icon IS NOT excluded.icon
   OR name IS NOT excluded.name
   OR backend IS NOT excluded.backend
   OR agent_type IS NOT excluded.agent_type
   OR agent_source IS NOT excluded.agent_source
   OR agent_source_info IS NOT excluded.agent_source_info
   OR enabled IS NOT excluded.enabled
   OR command IS NOT excluded.command
   OR args IS NOT excluded.args
   OR env IS NOT excluded.env
   OR native_skills_dirs IS NOT excluded.native_skills_dirs
   OR behavior_policy IS NOT excluded.behavior_policy
   OR yolo_id IS NOT excluded.yolo_id
   OR sort_order IS NOT excluded.sort_order;
