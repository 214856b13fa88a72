-- When an agent's last session attempt failed on authentication.

ALTER TABLE agent_metadata ADD COLUMN auth_failed_at INTEGER;
