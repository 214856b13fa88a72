-- A provider whose base URL is already the complete endpoint URL.

ALTER TABLE providers ADD COLUMN is_full_url INTEGER NOT NULL DEFAULT 0;
