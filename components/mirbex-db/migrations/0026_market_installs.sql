-- Marketplace: the accepted catalog, installed items and conversations held
-- after their assistant was revoked.

CREATE TABLE IF NOT EXISTS market_catalog_state (
    brand TEXT PRIMARY KEY,
    cert_serial INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    payload_sha256 TEXT NOT NULL,
    envelope BLOB NOT NULL,
    accepted_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS market_installs (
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
    pending_update INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (kind, item_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_market_installs_assistant_key ON market_installs(assistant_key) WHERE assistant_key IS NOT NULL;

CREATE TABLE IF NOT EXISTS market_conversation_holds (
    conversation_id TEXT PRIMARY KEY,
    assistant_key TEXT NOT NULL,
    item_id TEXT NOT NULL,
    version TEXT NOT NULL,
    reason TEXT NOT NULL,
    held_at INTEGER NOT NULL,
    acknowledged_at INTEGER,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
