-- Brings data written by older programs into the shapes the server reads:
-- camelCase keys of conversations.extra, the provider form of
-- conversations.model and the team agent slots; then rebuilds nine tables to
-- their current definitions and backfills missing ACP session rows.
--
-- JSON is only looked into where it is valid: "CASE WHEN json_valid(x) THEN x
-- END" yields NULL for anything else, and the JSON functions return NULL for
-- NULL instead of failing. A key counts as present when it holds a non-null
-- value (json_type gives neither NULL nor 'null').

-- (a) conversations.extra: camelCase keys move to their snake_case names.
UPDATE conversations
SET extra = json_remove(json_set(extra, '$.agent_name', json(extra -> '$.agentName')), '$.agentName')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.agentName') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.agent_name'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.cli_path', json(extra -> '$.cliPath')), '$.cliPath')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.cliPath') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.cli_path'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.current_model_id', json(extra -> '$.currentModelId')), '$.currentModelId')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.currentModelId') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.current_model_id'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.session_mode', json(extra -> '$.sessionMode')), '$.sessionMode')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.sessionMode') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.session_mode'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.custom_workspace', json(extra -> '$.customWorkspace')), '$.customWorkspace')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.customWorkspace') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.custom_workspace'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.default_files', json(extra -> '$.defaultFiles')), '$.defaultFiles')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.defaultFiles') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.default_files'), 'null') = 'null';

-- The ACP session keys always win over their snake_case twins.
UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_conversation_id', json(extra -> '$.acpSessionConversationId')), '$.acpSessionConversationId')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.acpSessionConversationId') <> 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_id', json(extra -> '$.acpSessionId')), '$.acpSessionId')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.acpSessionId') <> 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.acp_session_updated_at', json(extra -> '$.acpSessionUpdatedAt')), '$.acpSessionUpdatedAt')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.acpSessionUpdatedAt') <> 'null';

-- teamId stays: remote visibility still reads it.
UPDATE conversations
SET extra = json_set(extra, '$.team_id', json(extra -> '$.teamId'))
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.teamId') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.team_id'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.custom_agent_id', json(extra -> '$.customAgentId')), '$.customAgentId')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.customAgentId') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.custom_agent_id'), 'null') = 'null';

UPDATE conversations
SET extra = json_remove(json_set(extra, '$.legacy_team_mcp_stdio_config', json(extra -> '$.teamMcpStdioConfig')), '$.teamMcpStdioConfig')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.teamMcpStdioConfig') <> 'null'
  AND coalesce(json_type(CASE WHEN json_valid(extra) THEN extra END, '$.legacy_team_mcp_stdio_config'), 'null') = 'null';

-- Stale runtime caches.
UPDATE conversations
SET extra = json_remove(extra, '$.cachedConfigOptions', '$.loadedSkills', '$.lastContextLimit', '$.lastTokenUsage')
WHERE json_type(CASE WHEN json_valid(extra) THEN extra END, '$.cachedConfigOptions') IS NOT NULL
   OR json_type(CASE WHEN json_valid(extra) THEN extra END, '$.loadedSkills') IS NOT NULL;

-- (b) conversations.model in the provider form {id, model: [...], useModel}.
UPDATE conversations
SET model = json_object('provider_id', json(model -> '$.id'), 'model', json(model -> '$.useModel'), 'use_model', NULL)
WHERE json_type(CASE WHEN json_valid(model) THEN model END, '$.model') = 'array'
  AND json_type(CASE WHEN json_valid(model) THEN model END, '$.useModel') <> 'null';

-- (c) teams.agents: camelCase slots become the current slot objects.
UPDATE teams
SET agents = (
        SELECT json_group_array(json_object(
            'slot_id', json(slot -> '$.slotId'),
            'name', coalesce(json_extract(slot, '$.agentName'), json_extract(slot, '$.name'), ''),
            'role', CASE WHEN json_extract(slot, '$.role') IN ('lead', 'leader') THEN 'lead' ELSE 'teammate' END,
            'conversation_id', coalesce(json_extract(slot, '$.conversationId'), json_extract(slot, '$.conversation_id'), ''),
            'backend', coalesce(json_extract(slot, '$.agentType'), json_extract(slot, '$.backend'), ''),
            'model', coalesce(json_extract(slot, '$.model'), ''),
            'status', coalesce(json_extract(slot, '$.status'), 'pending'),
            'conversation_type', coalesce(json_extract(slot, '$.conversationType'), json_extract(slot, '$.conversation_type'), ''),
            'cli_path', json(slot -> '$.cliPath'),
            'custom_agent_id', json(slot -> '$.customAgentId')))
        FROM (SELECT CASE WHEN e.type = 'object' THEN e.value ELSE '{}' END AS slot
              FROM json_each(teams.agents) AS e)),
    agents_version = '1.0.1'
WHERE agents_version = '1.0.0'
  AND json_type(CASE WHEN json_valid(agents) THEN agents END) = 'array'
  AND json_array_length(CASE WHEN json_valid(agents) THEN agents END) > 0
  AND json_type(CASE WHEN json_valid(agents) THEN agents END, '$[0].slotId') IS NOT NULL;

UPDATE teams
SET agents_version = '1.0.1'
WHERE agents_version = '1.0.0'
  AND (agents = '[]'
       OR (json_type(CASE WHEN json_valid(agents) THEN agents END) = 'array'
           AND json_array_length(CASE WHEN json_valid(agents) THEN agents END) = 0));

-- (d) Table rebuilds: new definition under a scratch name, copy, swap, drop,
-- indexes again. Foreign keys are off and legacy ALTER TABLE is on while
-- migrations run, so references held by other tables keep naming the table.
-- Besides the listed mappings, a NULL in a NOT NULL column that has a default
-- takes the default, and a value outside a CHECK list takes the default (or
-- NULL where the column is nullable), so that no legacy row is dropped for it.

-- messages
CREATE TABLE _messages_new (
    id TEXT PRIMARY KEY NOT NULL,
    conversation_id TEXT NOT NULL,
    msg_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '{}',
    position TEXT CHECK (position IN ('left', 'right', 'center', 'pop')),
    status TEXT CHECK (status IN ('finish', 'pending', 'error', 'work')),
    hidden INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO _messages_new (id, conversation_id, msg_id, type, content, position, status, hidden, created_at)
SELECT id, conversation_id, msg_id, type,
       coalesce(content, '{}'),
       CASE WHEN position IN ('left', 'right', 'center', 'pop') THEN position END,
       CASE WHEN status IN ('finish', 'pending', 'error', 'work') THEN status END,
       coalesce(hidden, 0),
       created_at
FROM messages;
ALTER TABLE messages RENAME TO _messages_old;
ALTER TABLE _messages_new RENAME TO messages;
DROP TABLE _messages_old;
CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_type ON messages(type);
CREATE INDEX IF NOT EXISTS idx_messages_msg_id ON messages(msg_id);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created ON messages(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created_desc ON messages(conversation_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_type_created ON messages(type, created_at DESC);

-- assistant_sessions (drops a legacy constraint on agent_type)
CREATE TABLE _assistant_sessions_new (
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
INSERT OR IGNORE INTO _assistant_sessions_new (id, user_id, agent_type, conversation_id, workspace, chat_id, created_at, last_activity)
SELECT id, user_id, agent_type, conversation_id, workspace, chat_id, created_at, last_activity
FROM assistant_sessions;
ALTER TABLE assistant_sessions RENAME TO _assistant_sessions_old;
ALTER TABLE _assistant_sessions_new RENAME TO assistant_sessions;
DROP TABLE _assistant_sessions_old;
CREATE INDEX IF NOT EXISTS idx_assistant_sessions_user_id ON assistant_sessions(user_id);
CREATE INDEX IF NOT EXISTS idx_assistant_sessions_user_chat ON assistant_sessions(user_id, chat_id);

-- conversations
CREATE TABLE _conversations_new (
    id TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    extra TEXT NOT NULL DEFAULT '{}',
    model TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'finished')),
    source TEXT,
    channel_chat_id TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    pinned_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO _conversations_new (id, user_id, name, type, extra, model, status, source, channel_chat_id, pinned, pinned_at, created_at, updated_at)
SELECT id, user_id, name, type,
       coalesce(extra, '{}'),
       model,
       CASE WHEN status IN ('pending', 'running', 'finished') THEN status ELSE 'pending' END,
       source, channel_chat_id,
       coalesce(pinned, 0),
       pinned_at, created_at, updated_at
FROM conversations;
ALTER TABLE conversations RENAME TO _conversations_old;
ALTER TABLE _conversations_new RENAME TO conversations;
DROP TABLE _conversations_old;
CREATE INDEX IF NOT EXISTS idx_conversations_user_id ON conversations(user_id);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at);
CREATE INDEX IF NOT EXISTS idx_conversations_type ON conversations(type);
CREATE INDEX IF NOT EXISTS idx_conversations_user_updated ON conversations(user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_source ON conversations(source);
CREATE INDEX IF NOT EXISTS idx_conversations_source_updated ON conversations(source, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_source_chat ON conversations(source, channel_chat_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_cron_job_id ON conversations(json_extract(extra, '$.cronJobId'));

-- teams
CREATE TABLE _teams_new (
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
INSERT OR IGNORE INTO _teams_new (id, user_id, name, workspace, workspace_mode, agents, lead_agent_id, session_mode, agents_version, created_at, updated_at)
SELECT id,
       coalesce(user_id, 'system_default_user'),
       name,
       coalesce(workspace, ''),
       coalesce(workspace_mode, 'shared'),
       coalesce(agents, '[]'),
       nullif(lead_agent_id, ''),
       session_mode,
       coalesce(agents_version, '1.0.0'),
       created_at, updated_at
FROM teams;
ALTER TABLE teams RENAME TO _teams_old;
ALTER TABLE _teams_new RENAME TO teams;
DROP TABLE _teams_old;
CREATE INDEX IF NOT EXISTS idx_teams_user_id ON teams(user_id);
CREATE INDEX IF NOT EXISTS idx_teams_updated_at ON teams(updated_at);

-- mailbox
CREATE TABLE _mailbox_new (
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
INSERT OR IGNORE INTO _mailbox_new (id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at)
SELECT id, team_id, to_agent_id, from_agent_id,
       CASE WHEN type IN ('message', 'idle_notification', 'shutdown_request') THEN type ELSE 'message' END,
       content, summary, files,
       coalesce(read, 0),
       created_at
FROM mailbox;
ALTER TABLE mailbox RENAME TO _mailbox_old;
ALTER TABLE _mailbox_new RENAME TO mailbox;
DROP TABLE _mailbox_old;
CREATE INDEX IF NOT EXISTS idx_mailbox_team_to_read ON mailbox(team_id, to_agent_id, read);
CREATE INDEX IF NOT EXISTS idx_mailbox_team_id ON mailbox(team_id);

-- team_tasks
CREATE TABLE _team_tasks_new (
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
INSERT OR IGNORE INTO _team_tasks_new (id, team_id, subject, description, status, owner, blocked_by, blocks, metadata, created_at, updated_at)
SELECT id, team_id, subject, description,
       CASE WHEN status IN ('pending', 'in_progress', 'completed', 'deleted') THEN status ELSE 'pending' END,
       owner,
       coalesce(blocked_by, '[]'),
       coalesce(blocks, '[]'),
       nullif(metadata, '{}'),
       created_at, updated_at
FROM team_tasks;
ALTER TABLE team_tasks RENAME TO _team_tasks_old;
ALTER TABLE _team_tasks_new RENAME TO team_tasks;
DROP TABLE _team_tasks_old;
CREATE INDEX IF NOT EXISTS idx_team_tasks_team_id ON team_tasks(team_id);

-- assistant_plugins (drops a legacy constraint on status)
CREATE TABLE _assistant_plugins_new (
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
INSERT OR IGNORE INTO _assistant_plugins_new (id, type, name, enabled, config, status, last_connected, created_at, updated_at)
SELECT id, type, name, coalesce(enabled, 0), config, status, last_connected, created_at, updated_at
FROM assistant_plugins;
ALTER TABLE assistant_plugins RENAME TO _assistant_plugins_old;
ALTER TABLE _assistant_plugins_new RENAME TO assistant_plugins;
DROP TABLE _assistant_plugins_old;

-- remote_agents
CREATE TABLE _remote_agents_new (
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
INSERT OR IGNORE INTO _remote_agents_new (id, name, protocol, url, auth_type, auth_token, allow_insecure, avatar, description, device_id, device_public_key, device_private_key, device_token, status, last_connected_at, created_at, updated_at)
SELECT id, name, protocol, url, auth_type, auth_token,
       coalesce(allow_insecure, 0),
       avatar, description, device_id, device_public_key, device_private_key, device_token,
       coalesce(status, 'unknown'),
       last_connected_at, created_at, updated_at
FROM remote_agents;
ALTER TABLE remote_agents RENAME TO _remote_agents_old;
ALTER TABLE _remote_agents_new RENAME TO remote_agents;
DROP TABLE _remote_agents_old;
CREATE INDEX IF NOT EXISTS idx_remote_agents_status ON remote_agents(status);

-- cron_jobs
CREATE TABLE _cron_jobs_new (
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
);
INSERT OR IGNORE INTO _cron_jobs_new (id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description, payload_message, execution_mode, agent_config, conversation_id, conversation_title, agent_type, created_by, skill_content, description, created_at, updated_at, next_run_at, last_run_at, last_status, last_error, run_count, retry_count, max_retries)
SELECT id, name,
       coalesce(enabled, 1),
       schedule_kind, schedule_value, schedule_tz, schedule_description, payload_message,
       CASE WHEN execution_mode IN ('existing', 'new_conversation') THEN execution_mode ELSE 'existing' END,
       agent_config, conversation_id, conversation_title, agent_type, created_by, skill_content, description,
       created_at, updated_at, next_run_at, last_run_at,
       CASE WHEN last_status IN ('ok', 'error', 'skipped', 'missed') THEN last_status END,
       last_error,
       coalesce(run_count, 0),
       coalesce(retry_count, 0),
       coalesce(max_retries, 3)
FROM cron_jobs;
ALTER TABLE cron_jobs RENAME TO _cron_jobs_old;
ALTER TABLE _cron_jobs_new RENAME TO cron_jobs;
DROP TABLE _cron_jobs_old;
CREATE INDEX IF NOT EXISTS idx_cron_jobs_conversation ON cron_jobs(conversation_id);
CREATE INDEX IF NOT EXISTS idx_cron_jobs_next_run ON cron_jobs(next_run_at) WHERE enabled = 1;
CREATE INDEX IF NOT EXISTS idx_cron_jobs_agent_type ON cron_jobs(agent_type);

-- (e) ACP conversations that know their agent session but have no session row.
INSERT OR IGNORE INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, session_id, session_status, session_config)
SELECT c.id,
       coalesce(json_extract(CASE WHEN json_valid(c.extra) THEN c.extra END, '$.backend'), ''),
       'builtin',
       '',
       json_extract(CASE WHEN json_valid(c.extra) THEN c.extra END, '$.acp_session_id'),
       'idle',
       '{}'
FROM conversations AS c
WHERE c.type = 'acp'
  AND json_type(CASE WHEN json_valid(c.extra) THEN c.extra END, '$.acp_session_id') <> 'null'
  AND NOT EXISTS (SELECT 1 FROM acp_session AS s WHERE s.conversation_id = c.id);
