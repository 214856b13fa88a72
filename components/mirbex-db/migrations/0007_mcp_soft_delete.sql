-- MCP servers are marked deleted instead of removed; the connection test
-- status column gets its current name.

ALTER TABLE mcp_servers ADD COLUMN deleted_at INTEGER;
ALTER TABLE mcp_servers RENAME COLUMN status TO last_test_status;
CREATE INDEX IF NOT EXISTS idx_mcp_servers_deleted_at ON mcp_servers(deleted_at);
