-- Folders a paired device may work in, and the audit fields of file and
-- session-creation calls.

CREATE TABLE IF NOT EXISTS tunnel_workspaces (
    id TEXT PRIMARY KEY CHECK (length(id) BETWEEN 1 AND 120),
    real_path TEXT NOT NULL UNIQUE CHECK (length(CAST(real_path AS BLOB)) BETWEEN 1 AND 4096),
    position INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);

ALTER TABLE tunnel_audit ADD COLUMN path TEXT CHECK (path IS NULL OR length(CAST(path AS BLOB)) <= 4096);
ALTER TABLE tunnel_audit ADD COLUMN create_assistant_id TEXT CHECK (create_assistant_id IS NULL OR length(create_assistant_id) <= 120);
ALTER TABLE tunnel_audit ADD COLUMN create_workspace_id TEXT CHECK (create_workspace_id IS NULL OR length(create_workspace_id) <= 120);
ALTER TABLE tunnel_audit ADD COLUMN create_model_id TEXT CHECK (create_model_id IS NULL OR length(create_model_id) <= 120);
