-- The tables, indexes, triggers and rows the migrations leave in an empty
-- database, which a new database gets in one step instead of running each
-- of them (components/mirbex-db/src/database/migrate.cpp). Made from the
-- migrations by the test FreshSchema.FileIsWhatTheMigrationsMake, which
-- writes the file anew beside the test program when this one differs: a
-- new migration is followed by the file it leaves. Never edited by hand.
-- migrations: 44, SHA-384 of their versions and checksums: 9c44ac29d2923e731a4a5e4241f9e80da0abc731096e616db81e41ff11a3db9d1643803d8a5bfd0e40663f8013e413a1

CREATE TABLE users (
    id TEXT PRIMARY KEY NOT NULL,
    username TEXT NOT NULL UNIQUE,
    email TEXT UNIQUE,
    password_hash TEXT NOT NULL,
    avatar_path TEXT,
    jwt_secret TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_login INTEGER
);

CREATE TABLE system_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    language TEXT NOT NULL DEFAULT 'en-US',
    notification_enabled INTEGER NOT NULL DEFAULT 1,
    cron_notification_enabled INTEGER NOT NULL DEFAULT 0,
    command_queue_enabled INTEGER NOT NULL DEFAULT 0,
    save_upload_to_workspace INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);

CREATE TABLE client_preferences (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE providers (
    id TEXT PRIMARY KEY NOT NULL,
    platform TEXT NOT NULL,
    name TEXT NOT NULL,
    base_url TEXT NOT NULL,
    api_key_encrypted TEXT NOT NULL,
    models TEXT NOT NULL DEFAULT '[]',
    enabled INTEGER NOT NULL DEFAULT 1,
    capabilities TEXT NOT NULL DEFAULT '[]',
    context_limit INTEGER,
    model_protocols TEXT,
    model_enabled TEXT,
    model_health TEXT,
    bedrock_config TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
, is_full_url INTEGER NOT NULL DEFAULT 0);

CREATE TABLE conversation_artifacts (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    cron_job_id TEXT,
    kind TEXT NOT NULL CHECK (kind IN ('cron_trigger', 'skill_suggest')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'pending', 'dismissed', 'saved')),
    payload TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE acp_session (
    conversation_id TEXT PRIMARY KEY,
    agent_backend TEXT NOT NULL,
    agent_source TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    session_id TEXT,
    session_status TEXT NOT NULL DEFAULT 'idle',
    session_config TEXT NOT NULL DEFAULT '{}',
    last_active_at INTEGER,
    suspended_at INTEGER
);

CREATE TABLE agent_metadata (
    id TEXT PRIMARY KEY NOT NULL,
    icon TEXT,
    name TEXT NOT NULL,
    name_i18n TEXT,
    description TEXT,
    description_i18n TEXT,
    backend TEXT,
    agent_type TEXT NOT NULL,
    agent_source TEXT NOT NULL,
    agent_source_info TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    command TEXT,
    args TEXT,
    env TEXT,
    native_skills_dirs TEXT,
    behavior_policy TEXT,
    yolo_id TEXT,
    agent_capabilities TEXT,
    auth_methods TEXT,
    config_options TEXT,
    available_modes TEXT,
    available_models TEXT,
    available_commands TEXT,
    sort_order INTEGER NOT NULL DEFAULT 1000,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
, auth_failed_at INTEGER);

CREATE TABLE mcp_servers (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    transport_type TEXT NOT NULL,
    transport_config TEXT NOT NULL,
    tools TEXT,
    last_test_status TEXT NOT NULL DEFAULT 'disconnected',
    last_connected INTEGER,
    original_json TEXT,
    builtin INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
, deleted_at INTEGER);

CREATE TABLE oauth_tokens (
    server_url TEXT PRIMARY KEY NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    token_type TEXT NOT NULL DEFAULT 'bearer',
    expires_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE assistants (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    avatar TEXT,
    preset_agent_type TEXT NOT NULL DEFAULT 'gemini',
    enabled_skills TEXT,
    custom_skill_names TEXT,
    disabled_builtin_skills TEXT,
    prompts TEXT,
    models TEXT,
    name_i18n TEXT,
    description_i18n TEXT,
    prompts_i18n TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE assistant_overrides (
    assistant_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    preset_agent_type TEXT,
    last_used_at INTEGER,
    updated_at INTEGER NOT NULL
);

CREATE TABLE assistant_users (
    id TEXT PRIMARY KEY NOT NULL,
    platform_user_id TEXT NOT NULL,
    platform_type TEXT NOT NULL,
    display_name TEXT,
    authorized_at INTEGER NOT NULL,
    last_active INTEGER,
    session_id TEXT,
    UNIQUE (platform_user_id, platform_type)
);

CREATE TABLE assistant_pairing_codes (
    code TEXT PRIMARY KEY NOT NULL,
    platform_user_id TEXT NOT NULL,
    platform_type TEXT NOT NULL,
    display_name TEXT,
    requested_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'expired'))
);

CREATE TABLE "messages" (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    msg_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '{}',
    position TEXT CHECK (position = 'left' OR position = 'right' OR position = 'center' OR position = 'pop'),
    status TEXT CHECK (status = 'finish' OR status = 'pending' OR status = 'error' OR status = 'work'),
    hidden INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE "assistant_sessions" (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    conversation_id TEXT,
    workspace TEXT,
    chat_id TEXT,
    created_at INTEGER NOT NULL,
    last_activity INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES assistant_users(id) ON DELETE CASCADE,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE SET NULL
);

CREATE TABLE "conversations" (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    extra TEXT NOT NULL DEFAULT '{}',
    model TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status = 'pending' OR status = 'running' OR status = 'finished'),
    source TEXT,
    channel_chat_id TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    pinned_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, last_turn_id TEXT, last_turn_outcome TEXT CHECK (last_turn_outcome IS NULL OR last_turn_outcome = 'ok' OR last_turn_outcome = 'error' OR last_turn_outcome = 'cancelled'), last_turn_ended_at INTEGER, last_turn_boot TEXT, last_turn_seq INTEGER, running_turn_id TEXT,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);

CREATE TABLE "teams" (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL DEFAULT 'system_default_user',
    name TEXT NOT NULL,
    workspace TEXT NOT NULL DEFAULT '',
    workspace_mode TEXT NOT NULL DEFAULT 'shared',
    agents TEXT NOT NULL DEFAULT '[]',
    lead_agent_id TEXT,
    session_mode TEXT,
    agents_version TEXT NOT NULL DEFAULT '1.0.0',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE "mailbox" (
    id TEXT PRIMARY KEY NOT NULL,
    team_id TEXT NOT NULL,
    to_agent_id TEXT NOT NULL,
    from_agent_id TEXT NOT NULL,
    type TEXT NOT NULL CHECK (type IN ('message', 'idle_notification', 'shutdown_request')),
    content TEXT NOT NULL,
    summary TEXT,
    files TEXT,
    read INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE "team_tasks" (
    id TEXT PRIMARY KEY NOT NULL,
    team_id TEXT NOT NULL,
    subject TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_progress', 'completed', 'deleted')),
    owner TEXT,
    blocked_by TEXT NOT NULL DEFAULT '[]',
    blocks TEXT NOT NULL DEFAULT '[]',
    metadata TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE "assistant_plugins" (
    id TEXT PRIMARY KEY NOT NULL,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    config TEXT NOT NULL,
    status TEXT,
    last_connected INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE "remote_agents" (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    url TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    auth_token TEXT,
    allow_insecure INTEGER NOT NULL DEFAULT 0,
    avatar TEXT,
    description TEXT,
    device_id TEXT,
    device_public_key TEXT,
    device_private_key TEXT,
    device_token TEXT,
    status TEXT NOT NULL DEFAULT 'unknown',
    last_connected_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE "cron_jobs" (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    schedule_kind TEXT NOT NULL CHECK (schedule_kind IN ('at', 'every', 'cron')),
    schedule_value TEXT NOT NULL,
    schedule_tz TEXT,
    schedule_description TEXT,
    payload_message TEXT NOT NULL,
    execution_mode TEXT NOT NULL DEFAULT 'existing' CHECK (execution_mode IN ('existing', 'new_conversation')),
    agent_config TEXT,
    conversation_id TEXT NOT NULL,
    conversation_title TEXT,
    agent_type TEXT NOT NULL,
    created_by TEXT NOT NULL CHECK (created_by IN ('user', 'agent')),
    skill_content TEXT,
    description TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    next_run_at INTEGER,
    last_run_at INTEGER,
    last_status TEXT CHECK (last_status IS NULL OR last_status IN ('ok', 'error', 'skipped', 'missed')),
    last_error TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3
, notify_target TEXT, approved_by_device TEXT);

CREATE TABLE assistant_definitions (
    definition_id TEXT PRIMARY KEY,
    assistant_key TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('builtin', 'user', 'generated')),
    owner_type TEXT NOT NULL CHECK (owner_type IN ('system', 'user')),
    source_ref TEXT,
    source_version TEXT,
    source_hash TEXT,
    name TEXT NOT NULL,
    name_i18n TEXT NOT NULL DEFAULT '{}',
    description TEXT,
    description_i18n TEXT NOT NULL DEFAULT '{}',
    avatar_type TEXT NOT NULL DEFAULT 'none' CHECK (avatar_type IN ('none', 'emoji', 'builtin_asset', 'user_asset')),
    avatar_value TEXT,
    agent_backend TEXT NOT NULL,
    rule_resource_type TEXT NOT NULL CHECK (rule_resource_type IN ('none', 'builtin_asset', 'user_file', 'inline', 'extension')),
    rule_resource_ref TEXT,
    rule_inline_content TEXT,
    recommended_prompts TEXT NOT NULL DEFAULT '[]',
    recommended_prompts_i18n TEXT NOT NULL DEFAULT '{}',
    default_model_mode TEXT NOT NULL CHECK (default_model_mode IN ('auto', 'fixed')),
    default_model_value TEXT,
    default_permission_mode TEXT NOT NULL CHECK (default_permission_mode IN ('auto', 'fixed')),
    default_permission_value TEXT,
    default_skills_mode TEXT NOT NULL CHECK (default_skills_mode IN ('auto', 'fixed')),
    default_skill_ids TEXT NOT NULL DEFAULT '[]',
    custom_skill_names TEXT NOT NULL DEFAULT '[]',
    default_disabled_builtin_skill_ids TEXT NOT NULL DEFAULT '[]',
    default_mcps_mode TEXT NOT NULL CHECK (default_mcps_mode IN ('auto', 'fixed')),
    default_mcp_ids TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER
);

CREATE TABLE assistant_overlays (
    definition_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    agent_backend_override TEXT,
    last_used_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (definition_id) REFERENCES assistant_definitions(definition_id) ON DELETE CASCADE
);

CREATE TABLE assistant_preferences (
    definition_id TEXT PRIMARY KEY,
    last_model_id TEXT,
    last_permission_value TEXT,
    last_skill_ids TEXT NOT NULL DEFAULT '[]',
    last_disabled_builtin_skill_ids TEXT NOT NULL DEFAULT '[]',
    last_mcp_ids TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (definition_id) REFERENCES assistant_definitions(definition_id) ON DELETE CASCADE
);

CREATE TABLE conversation_assistant_snapshots (
    conversation_id TEXT PRIMARY KEY,
    assistant_definition_id TEXT NOT NULL,
    assistant_key TEXT NOT NULL,
    assistant_source TEXT NOT NULL,
    assistant_name TEXT NOT NULL,
    assistant_avatar_type TEXT NOT NULL DEFAULT 'none' CHECK (assistant_avatar_type IN ('none', 'emoji', 'builtin_asset', 'user_asset')),
    assistant_avatar_value TEXT,
    agent_backend TEXT NOT NULL,
    rules_content TEXT NOT NULL DEFAULT '',
    default_model_mode TEXT NOT NULL CHECK (default_model_mode IN ('auto', 'fixed')),
    resolved_model_id TEXT,
    default_permission_mode TEXT NOT NULL CHECK (default_permission_mode IN ('auto', 'fixed')),
    resolved_permission_value TEXT,
    default_skills_mode TEXT NOT NULL CHECK (default_skills_mode IN ('auto', 'fixed')),
    resolved_skill_ids TEXT NOT NULL DEFAULT '[]',
    resolved_disabled_builtin_skill_ids TEXT NOT NULL DEFAULT '[]',
    default_mcps_mode TEXT NOT NULL CHECK (default_mcps_mode IN ('auto', 'fixed')),
    resolved_mcp_ids TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE,
    FOREIGN KEY (assistant_definition_id) REFERENCES assistant_definitions(definition_id) ON DELETE CASCADE
);

CREATE TABLE token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    provider_name TEXT NOT NULL,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE tunnel_endpoint (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
    static_key_enc TEXT NOT NULL,
    desktop_name TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE tunnel_devices (
    device_id TEXT PRIMARY KEY CHECK (length(device_id) = 43),
    public_key TEXT NOT NULL UNIQUE CHECK (length(public_key) = 43),
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    app_version TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'revoked', 'expired')),
    in_roster INTEGER NOT NULL DEFAULT 1 CHECK (in_roster IN (0, 1)),
    push_provider TEXT,
    push_token TEXT,
    push_env TEXT,
    created_at INTEGER NOT NULL,
    last_active_at INTEGER,
    status_changed_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, lang TEXT, removed_by TEXT CHECK (removed_by IS NULL OR removed_by IN ('user', 'device')), removed_at INTEGER,
    CHECK ((push_provider IS NULL) = (push_token IS NULL))
);

CREATE TABLE market_catalog_state (
    brand TEXT PRIMARY KEY,
    cert_serial INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    payload_sha256 TEXT NOT NULL,
    envelope BLOB NOT NULL,
    accepted_at INTEGER NOT NULL
);

CREATE TABLE market_installs (
    kind TEXT NOT NULL CHECK (kind IN ('assistant', 'skill')),
    item_id TEXT NOT NULL,
    assistant_key TEXT,
    version TEXT NOT NULL,
    package_sha256 TEXT NOT NULL,
    package_size INTEGER NOT NULL,
    tier TEXT NOT NULL CHECK (tier IN ('official', 'community')),
    author_id TEXT NOT NULL,
    author_name TEXT NOT NULL,
    catalog_cert_serial INTEGER NOT NULL,
    catalog_sequence INTEGER NOT NULL,
    catalog_issued_at INTEGER NOT NULL,
    installed_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'revoked', 'revoked_kept')),
    revocation_reason TEXT,
    revoked_at INTEGER,
    revocation_applied_at INTEGER,
    pending_update INTEGER NOT NULL DEFAULT 0, rule_locales TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (kind, item_id)
);

CREATE TABLE market_conversation_holds (
    conversation_id TEXT PRIMARY KEY,
    assistant_key TEXT NOT NULL,
    item_id TEXT NOT NULL,
    version TEXT NOT NULL,
    reason TEXT NOT NULL,
    held_at INTEGER NOT NULL,
    acknowledged_at INTEGER, assistant_uninstalled_at INTEGER,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE tunnel_idem (
    device_id TEXT NOT NULL CHECK (length(device_id) = 43),
    idem_key BLOB NOT NULL CHECK (length(idem_key) = 16),
    digest BLOB NOT NULL CHECK (length(digest) = 32),
    claim_id INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('claimed', 'done')),
    outcome TEXT,
    claimed_at INTEGER NOT NULL,
    completed_at INTEGER,
    PRIMARY KEY (device_id, idem_key),
    CHECK ((state = 'done') = (outcome IS NOT NULL)),
    CHECK ((state = 'done') = (completed_at IS NOT NULL))
);

CREATE TABLE tunnel_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at_ms INTEGER NOT NULL,
    device_ref TEXT NOT NULL CHECK (length(device_ref) <= 8),
    method TEXT NOT NULL CHECK (length(method) <= 64),
    access TEXT NOT NULL CHECK (access IN ('read', 'write', 'none')),
    outcome TEXT NOT NULL CHECK (length(outcome) <= 64),
    session_id TEXT CHECK (session_id IS NULL OR length(session_id) <= 120),
    object_id TEXT CHECK (object_id IS NULL OR length(object_id) <= 160),
    flag TEXT CHECK (flag IS NULL OR length(flag) <= 32)
, path TEXT CHECK (path IS NULL OR length(CAST(path AS BLOB)) <= 4096), create_assistant_id TEXT CHECK (create_assistant_id IS NULL OR length(create_assistant_id) <= 120), create_workspace_id TEXT CHECK (create_workspace_id IS NULL OR length(create_workspace_id) <= 120), create_model_id TEXT CHECK (create_model_id IS NULL OR length(create_model_id) <= 120), always_scope TEXT CHECK (always_scope IS NULL OR always_scope IN ('exec', 'edit', 'info', 'mcp')));

CREATE TABLE tunnel_workspaces (
    id TEXT PRIMARY KEY CHECK (length(id) BETWEEN 1 AND 120),
    real_path TEXT NOT NULL UNIQUE CHECK (length(CAST(real_path AS BLOB)) BETWEEN 1 AND 4096),
    position INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE channel_intake (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    platform TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    message_id TEXT,
    payload TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    done_at INTEGER,
    sending_at INTEGER,
    session_id TEXT
, stored_key TEXT);

CREATE TABLE channel_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    plugin_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    account_id TEXT NOT NULL DEFAULT '',
    message_id TEXT NOT NULL DEFAULT '',
    conversation_id TEXT NOT NULL DEFAULT '',
    turn_key TEXT NOT NULL DEFAULT '',
    user_id TEXT NOT NULL DEFAULT '',
    reply_to TEXT NOT NULL DEFAULT '',
    reply_context TEXT NOT NULL DEFAULT '',
    undelivered INTEGER NOT NULL DEFAULT 0,
    moved INTEGER NOT NULL DEFAULT 0,
    file TEXT NOT NULL DEFAULT '',
    image INTEGER NOT NULL DEFAULT 0,
    file_name TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '',
    held_at INTEGER NOT NULL
, message TEXT NOT NULL DEFAULT '');

CREATE TABLE "channel_platform_cursors" (
    plugin_id TEXT NOT NULL,
    account TEXT NOT NULL,
    cursor TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (plugin_id, account)
);

CREATE TABLE cron_runs (
    message_id TEXT PRIMARY KEY NOT NULL,
    job_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    due_at INTEGER,
    relay_source TEXT,
    relay_chat TEXT,
    applied_mode TEXT,
    previous_mode TEXT,
    booked INTEGER NOT NULL DEFAULT 0,
    ended INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL
);

CREATE INDEX idx_users_username ON users(username);

CREATE INDEX idx_users_email ON users(email);

CREATE INDEX idx_providers_platform ON providers(platform);

CREATE INDEX idx_conversation_artifacts_conversation_id ON conversation_artifacts(conversation_id);

CREATE INDEX idx_conversation_artifacts_created_at ON conversation_artifacts(created_at);

CREATE INDEX idx_conversation_artifacts_conversation_created ON conversation_artifacts(conversation_id, created_at);

CREATE INDEX idx_conversation_artifacts_cron_job ON conversation_artifacts(cron_job_id);

CREATE INDEX idx_conversation_artifacts_kind_status ON conversation_artifacts(kind, status);

CREATE INDEX idx_acp_session_status ON acp_session(session_status);

CREATE INDEX idx_acp_session_suspended ON acp_session(session_status, suspended_at) WHERE session_status = 'suspended';

CREATE INDEX idx_acp_session_agent_id ON acp_session(agent_id);

CREATE INDEX idx_agent_metadata_backend ON agent_metadata(backend);

CREATE INDEX idx_agent_metadata_agent_type ON agent_metadata(agent_type);

CREATE INDEX idx_agent_metadata_sort_order ON agent_metadata(sort_order);

CREATE INDEX idx_mcp_servers_name ON mcp_servers(name);

CREATE INDEX idx_mcp_servers_enabled ON mcp_servers(enabled);

CREATE INDEX idx_assistants_updated_at ON assistants(updated_at DESC);

CREATE INDEX idx_pairing_codes_status ON assistant_pairing_codes(status);

CREATE INDEX idx_messages_conversation_id ON messages(conversation_id);

CREATE INDEX idx_messages_created_at ON messages(created_at);

CREATE INDEX idx_messages_type ON messages(type);

CREATE INDEX idx_messages_msg_id ON messages(msg_id);

CREATE INDEX idx_messages_conv_created ON messages(conversation_id, created_at);

CREATE INDEX idx_messages_conv_created_desc ON messages(conversation_id, created_at DESC);

CREATE INDEX idx_messages_type_created ON messages(type, created_at DESC);

CREATE INDEX idx_assistant_sessions_user_id ON assistant_sessions(user_id);

CREATE INDEX idx_assistant_sessions_user_chat ON assistant_sessions(user_id, chat_id);

CREATE INDEX idx_conversations_user_id ON conversations(user_id);

CREATE INDEX idx_conversations_updated_at ON conversations(updated_at);

CREATE INDEX idx_conversations_type ON conversations(type);

CREATE INDEX idx_conversations_user_updated ON conversations(user_id, updated_at DESC);

CREATE INDEX idx_conversations_source ON conversations(source);

CREATE INDEX idx_conversations_source_updated ON conversations(source, updated_at DESC);

CREATE INDEX idx_conversations_source_chat ON conversations(source, channel_chat_id, updated_at DESC);

CREATE INDEX idx_conversations_cron_job_id ON conversations(json_extract(extra, '$.cronJobId'));

CREATE INDEX idx_teams_user_id ON teams(user_id);

CREATE INDEX idx_teams_updated_at ON teams(updated_at);

CREATE INDEX idx_mailbox_team_to_read ON mailbox(team_id, to_agent_id, read);

CREATE INDEX idx_mailbox_team_id ON mailbox(team_id);

CREATE INDEX idx_team_tasks_team_id ON team_tasks(team_id);

CREATE INDEX idx_remote_agents_status ON remote_agents(status);

CREATE INDEX idx_cron_jobs_conversation ON cron_jobs(conversation_id);

CREATE INDEX idx_cron_jobs_next_run ON cron_jobs(next_run_at) WHERE enabled = 1;

CREATE INDEX idx_cron_jobs_agent_type ON cron_jobs(agent_type);

CREATE INDEX idx_mcp_servers_deleted_at ON mcp_servers(deleted_at);

CREATE INDEX idx_assistant_definitions_source ON assistant_definitions(source);

CREATE INDEX idx_assistant_definitions_agent_backend ON assistant_definitions(agent_backend);

CREATE INDEX idx_assistant_overlays_enabled ON assistant_overlays(enabled);

CREATE INDEX idx_assistant_overlays_sort_order ON assistant_overlays(sort_order);

CREATE INDEX idx_conversation_assistant_snapshots_assistant_definition_id ON conversation_assistant_snapshots(assistant_definition_id);

CREATE INDEX idx_token_usage_model ON token_usage(model);

CREATE INDEX idx_token_usage_created_at ON token_usage(created_at);

CREATE UNIQUE INDEX idx_assistant_definitions_source_ref ON assistant_definitions(source, source_ref) WHERE source_ref IS NOT NULL AND deleted_at IS NULL;

CREATE UNIQUE INDEX idx_assistant_definitions_assistant_key ON assistant_definitions(assistant_key) WHERE deleted_at IS NULL;

CREATE INDEX idx_tunnel_devices_roster ON tunnel_devices(in_roster, status);

CREATE UNIQUE INDEX idx_market_installs_assistant_key ON market_installs(assistant_key) WHERE assistant_key IS NOT NULL;

CREATE INDEX idx_tunnel_idem_completed ON tunnel_idem(completed_at);

CREATE INDEX idx_tunnel_audit_at ON tunnel_audit(at_ms);

CREATE UNIQUE INDEX idx_channel_intake_message ON channel_intake(platform, chat_id, message_id) WHERE message_id IS NOT NULL;

CREATE INDEX idx_channel_intake_waiting ON channel_intake(seq) WHERE done_at IS NULL;

CREATE INDEX idx_channel_intake_received ON channel_intake(received_at);

CREATE INDEX idx_channel_intake_stored_key ON channel_intake(stored_key) WHERE stored_key IS NOT NULL AND done_at IS NULL;

CREATE INDEX idx_messages_open_agent_rows ON messages(created_at) WHERE position = 'left' AND (status = 'work' OR status = 'pending') AND (type = 'text' OR type = 'thinking' OR type = 'tool_call');

CREATE INDEX idx_conversations_running_turn ON conversations(running_turn_id) WHERE running_turn_id IS NOT NULL;

CREATE INDEX idx_conversations_team_id ON conversations(CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END) WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END IS NOT NULL;

CREATE INDEX idx_channel_outbox_chat ON channel_outbox(plugin_id, account_id, chat_id, seq);

CREATE INDEX idx_messages_conv_written ON messages(conversation_id, created_at) WHERE type NOT IN ('cron_trigger', 'skill_suggest');

CREATE INDEX idx_cron_runs_job ON cron_runs(job_id);

INSERT INTO "agent_metadata" ("id", "icon", "name", "name_i18n", "description", "description_i18n", "backend", "agent_type", "agent_source", "agent_source_info", "enabled", "command", "args", "env", "native_skills_dirs", "behavior_policy", "yolo_id", "agent_capabilities", "auth_methods", "config_options", "available_modes", "available_models", "available_commands", "sort_order", "created_at", "updated_at", "auth_failed_at") VALUES
    ('2d23ff1c', '/api/assets/logos/ai-major/claude.svg', 'Claude Code', NULL, NULL, NULL, 'claude', 'acp', 'builtin', '{"binary_name":"claude"}', 1, NULL, '[]', '[]', '[".claude/skills"]', '{"supports_side_question":true,"self_identity_sticky":true,"session_load_via_meta_field":true,"supports_team":true}', 'bypassPermissions', NULL, NULL, NULL, NULL, NULL, NULL, 3100, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('8e1acf31', '/api/assets/logos/tools/coding/codex.svg', 'Codex CLI', NULL, NULL, NULL, 'codex', 'acp', 'builtin', '{"binary_name":"codex"}', 1, NULL, '[]', '[]', '[".codex/skills"]', '{"supports_side_question":false,"supports_team":true}', 'agent-full-access', NULL, NULL, NULL, NULL, NULL, NULL, 3110, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('cc126dd5', '/api/assets/logos/ai-major/gemini.svg', 'Gemini CLI', NULL, NULL, NULL, 'gemini', 'acp', 'builtin', '{"binary_name":"gemini"}', 1, 'gemini', '["--acp"]', '[]', '[".gemini/skills"]', '{"supports_side_question":false,"supports_team":true}', 'yolo', NULL, NULL, NULL, NULL, NULL, NULL, 3120, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('26a946ed', '/api/assets/logos/ai-china/qwen.svg', 'Qwen', NULL, NULL, NULL, 'qwen', 'acp', 'builtin', '{"binary_name":"qwen"}', 1, 'qwen', '["--acp"]', '[]', '[".qwen/skills"]', '{"supports_side_question":false}', 'yolo', '{"load_session":true,"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"session_capabilities":{"list":{},"resume":{}},"mcp_capabilities":{"sse":true,"http":true}}', '[{"id":"openai","name":"Use OpenAI API key","description":"Use an OpenAI-compatible API key","_meta":{"type":"terminal","args":["--auth-type=openai"]}},{"id":"qwen-oauth","name":"Qwen OAuth","description":"Log in with a Qwen account","_meta":{"type":"terminal","args":["--auth-type=qwen-oauth"]}}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('8b20fd41', '/api/assets/logos/tools/coding/codebuddy.svg', 'CodeBuddy', NULL, NULL, NULL, 'codebuddy', 'acp', 'builtin', '{"binary_name":"codebuddy","bridge_binary":"npx"}', 1, 'npx', '["-y","--package","@tencent-ai/codebuddy-code@2.161.4","codebuddy","--acp"]', '[]', '[".codebuddy/skills"]', '{"supports_side_question":false,"supports_team":true}', 'bypassPermissions', '{"prompt_capabilities":{"image":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true},"load_session":true,"delegate_tools_support":true}', '[{"id":"iOA","name":"Login with iOA","description":null},{"id":"external","name":"Login with Google/Github","description":null},{"id":"internal","name":"Login with WeChat","description":null},{"id":"selfhosted","name":"Login with Enterprise Domain","description":null}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('da386544', '/api/assets/logos/brand/droid.svg', 'Droid', NULL, NULL, NULL, 'droid', 'acp', 'builtin', '{"binary_name":"droid"}', 1, 'droid', '["exec","--output-format","acp"]', '[]', '[".factory/skills"]', '{"supports_side_question":false}', 'yolo', '{"load_session":true,"session_capabilities":{"list":{},"resume":{}},"prompt_capabilities":{"image":true,"embedded_context":true},"_meta":{"terminal_output":true,"terminal-auth":true}}', '[{"id":"device-pairing","name":"Login","description":"Log in to Factory by pairing this device"},{"id":"factory-api-key","name":"Factory API Key","description":"Use a Factory API key"}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('600c6601', '/api/assets/logos/tools/goose.svg', 'Goose', NULL, NULL, NULL, 'goose', 'acp', 'builtin', '{"binary_name":"goose"}', 1, 'goose', '["acp"]', '[]', '[".goose/skills"]', '{"supports_side_question":false}', 'yolo', '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{"list":{},"close":{}},"auth":{}}', '[{"id":"goose-provider","name":"Configure Provider","description":"Choose and configure a model provider for Goose"}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('eb895030', '/api/assets/logos/brand/auggie.svg', 'Auggie', NULL, NULL, NULL, 'auggie', 'acp', 'builtin', '{"binary_name":"auggie"}', 1, 'auggie', '["--acp"]', '[]', NULL, '{"supports_side_question":false}', 'yolo', '{"load_session":true,"prompt_capabilities":{"image":true},"session_capabilities":{"list":{}}}', '[]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('e241c49c', '/api/assets/logos/ai-china/kimi.svg', 'Kimi', NULL, NULL, NULL, 'kimi', 'acp', 'builtin', '{"binary_name":"kimi"}', 1, 'kimi', '["acp"]', '[]', '[".kimi/skills"]', '{"supports_side_question":false}', 'yolo', '{"load_session":true,"mcp_capabilities":{"http":true,"sse":false},"prompt_capabilities":{"audio":false,"embedded_context":true,"image":true},"session_capabilities":{"list":{},"resume":{}}}', '[{"id":"login","name":"Login with Kimi account","description":"Run kimi login in a terminal","_meta":{"terminal-auth":{"command":"kimi","args":["login"],"label":"Kimi Code Login","env":{},"type":"terminal"}}}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('53861a53', '/api/assets/logos/tools/coding/opencode-light.svg', 'OpenCode', NULL, NULL, NULL, 'opencode', 'acp', 'builtin', '{"binary_name":"opencode"}', 1, 'opencode', '["acp"]', '[]', '[".opencode/skills"]', '{"supports_side_question":false}', 'build', NULL, NULL, NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('3cd9d436', '/api/assets/logos/tools/github.svg', 'Copilot', NULL, NULL, NULL, 'copilot', 'acp', 'builtin', '{"binary_name":"copilot"}', 1, 'copilot', '["--acp","--stdio"]', '[]', NULL, '{"supports_side_question":false}', 'yolo', '{"load_session":true,"mcp_capabilities":{"http":true,"sse":true},"prompt_capabilities":{"image":true,"audio":false,"embedded_context":true},"session_capabilities":{"list":{}}}', '[{"id":"copilot-login","name":"Log in with Copilot CLI","description":"Run copilot login in a terminal","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot Login"}}}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('1e4afc51', '/api/assets/logos/tools/coding/qoder.png', 'Qoder', NULL, NULL, NULL, 'qoder', 'acp', 'builtin', '{"binary_name":"qodercli"}', 1, 'qodercli', '["--acp"]', '[]', NULL, '{"supports_side_question":false}', 'yolo', '{"load_session":true,"session_capabilities":{"list":{}},"prompt_capabilities":{"image":true,"audio":true,"embedded_context":true},"mcp_capabilities":{"http":true,"sse":true}}', '[{"id":"qodercli-login","name":"Use qodercli login","description":"Run qodercli login in a terminal"},{"id":"qoder-personal-access-token","name":"Use QODER_PERSONAL_ACCESS_TOKEN","description":"Set the QODER_PERSONAL_ACCESS_TOKEN environment variable","type":"env_var","vars":[{"name":"QODER_PERSONAL_ACCESS_TOKEN"}]}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('65d0f5b2', '/api/assets/logos/ai-major/mistral.svg', 'Vibe', NULL, NULL, NULL, 'vibe', 'acp', 'builtin', '{"binary_name":"vibe-acp"}', 1, 'vibe-acp', '[]', '[]', '[".vibe/skills"]', '{"supports_side_question":false}', 'yolo', '{"load_session":true,"prompt_capabilities":{"audio":false,"embedded_context":true,"image":false},"session_capabilities":{"close":{},"fork":{},"list":{}}}', '[]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('a0dfb1ec', '/api/assets/logos/tools/coding/cursor.png', 'Cursor', NULL, NULL, NULL, 'cursor', 'acp', 'builtin', '{"binary_name":"cursor-agent"}', 1, 'cursor-agent', '["acp"]', '[]', '[".cursor/skills"]', '{"supports_side_question":false}', 'agent', NULL, NULL, NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('e044000d', NULL, 'Kiro', NULL, NULL, NULL, 'kiro', 'acp', 'builtin', '{"binary_name":"kiro-cli-chat"}', 1, 'kiro-cli-chat', '["acp"]', '[]', NULL, '{"supports_side_question":false}', 'yolo', '{"load_session":true,"prompt_capabilities":{"image":true,"audio":false,"embedded_context":false},"mcp_capabilities":{"http":true,"sse":false},"session_capabilities":{}}', '[{"id":"kiro-login","name":"Kiro Login","description":"Log in to Kiro"}]', NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('55f3ed1c', '/api/assets/logos/brand/hermes.svg', 'Hermes', NULL, NULL, NULL, 'hermes', 'acp', 'builtin', '{"binary_name":"hermes"}', 1, 'hermes', '["acp"]', '[]', NULL, '{"supports_side_question":false}', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('346b0041', '/api/assets/logos/tools/coding/snow.png', 'Snow', NULL, NULL, NULL, 'snow', 'acp', 'builtin', '{"binary_name":"snow"}', 1, 'snow', '["--acp"]', '[]', NULL, '{"supports_side_question":false}', 'yolo', NULL, NULL, NULL, NULL, NULL, NULL, 3130, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('fb1083a5', '/api/assets/logos/tools/nanobot.svg', 'Nanobot', NULL, NULL, NULL, NULL, 'nanobot', 'builtin', '{"binary_name":"nanobot"}', 1, 'nanobot', '["--experimental-acp"]', '[]', NULL, '{}', 'yolo', NULL, NULL, NULL, NULL, NULL, NULL, 3990, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('f9f61666', '/api/assets/logos/tools/openclaw.svg', 'OpenClaw', NULL, NULL, NULL, NULL, 'openclaw-gateway', 'builtin', '{"binary_name":"openclaw"}', 1, 'openclaw', '[]', '[]', NULL, '{}', 'yolo', NULL, NULL, NULL, NULL, NULL, NULL, 3900, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('632f31d2', '/api/assets/logos/brand/mirbex.svg', 'Built-in CLI', NULL, NULL, NULL, NULL, 'mirbex', 'internal', '{}', 1, NULL, '[]', '[]', '[".mirbex-cli/skills"]', '{"supports_team":true}', 'yolo', NULL, NULL, NULL, NULL, NULL, NULL, 100, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL),
    ('b7e8a9c4', '/api/assets/logos/tools/openclaw.svg', 'OpenClaw', NULL, NULL, NULL, 'openclaw', 'acp', 'builtin', '{"binary_name":"openclaw"}', 1, 'openclaw', '["acp"]', '[]', NULL, '{"supports_side_question":false}', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3140, CAST(unixepoch('subsec') * 1000 AS INTEGER), CAST(unixepoch('subsec') * 1000 AS INTEGER), NULL);
