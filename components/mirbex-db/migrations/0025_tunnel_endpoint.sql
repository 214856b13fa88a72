-- Remote control: the desktop's endpoint and the paired devices.

CREATE TABLE IF NOT EXISTS tunnel_endpoint (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
    static_key_enc TEXT NOT NULL,
    desktop_name TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tunnel_devices (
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
    updated_at INTEGER NOT NULL,
    CHECK ((push_provider IS NULL) = (push_token IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_tunnel_devices_roster ON tunnel_devices(in_roster, status);
