-- Conversation times stored as floating-point values keep their integer part.

UPDATE conversations SET created_at = CAST(created_at AS INTEGER) WHERE typeof(created_at) = 'real';
UPDATE conversations SET updated_at = CAST(updated_at AS INTEGER) WHERE typeof(updated_at) = 'real';
