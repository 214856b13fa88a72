-- Locales for which an installed package carries rule files, comma-separated.

ALTER TABLE market_installs ADD COLUMN rule_locales TEXT NOT NULL DEFAULT '';
