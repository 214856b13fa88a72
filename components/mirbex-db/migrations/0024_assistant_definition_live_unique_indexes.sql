-- The two unique indexes of assistant_definitions cover live rows only, so
-- soft-deleted definitions may share a key with each other and a live one.

DROP INDEX IF EXISTS idx_assistant_definitions_source_ref;
CREATE UNIQUE INDEX IF NOT EXISTS idx_assistant_definitions_source_ref ON assistant_definitions(source, source_ref) WHERE source_ref IS NOT NULL AND deleted_at IS NULL;
DROP INDEX IF EXISTS idx_assistant_definitions_assistant_key;
CREATE UNIQUE INDEX IF NOT EXISTS idx_assistant_definitions_assistant_key ON assistant_definitions(assistant_key) WHERE deleted_at IS NULL;
