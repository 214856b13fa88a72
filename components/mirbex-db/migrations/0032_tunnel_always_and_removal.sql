-- The scope an "always" approval opened, and who removed a device before it
-- was told.

ALTER TABLE tunnel_audit ADD COLUMN always_scope TEXT CHECK (always_scope IS NULL OR always_scope IN ('exec', 'edit', 'info', 'mcp'));
ALTER TABLE tunnel_devices ADD COLUMN removed_by TEXT CHECK (removed_by IS NULL OR removed_by IN ('user', 'device'));
ALTER TABLE tunnel_devices ADD COLUMN removed_at INTEGER;
