-- Remote API: idempotency records, the audit trail and the device language.

CREATE TABLE IF NOT EXISTS tunnel_idem (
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
CREATE INDEX IF NOT EXISTS idx_tunnel_idem_completed ON tunnel_idem(completed_at);

CREATE TABLE IF NOT EXISTS tunnel_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at_ms INTEGER NOT NULL,
    device_ref TEXT NOT NULL CHECK (length(device_ref) <= 8),
    method TEXT NOT NULL CHECK (length(method) <= 64),
    access TEXT NOT NULL CHECK (access IN ('read', 'write', 'none')),
    outcome TEXT NOT NULL CHECK (length(outcome) <= 64),
    session_id TEXT CHECK (session_id IS NULL OR length(session_id) <= 120),
    object_id TEXT CHECK (object_id IS NULL OR length(object_id) <= 160),
    flag TEXT CHECK (flag IS NULL OR length(flag) <= 32)
);
CREATE INDEX IF NOT EXISTS idx_tunnel_audit_at ON tunnel_audit(at_ms);

ALTER TABLE tunnel_devices ADD COLUMN lang TEXT;
