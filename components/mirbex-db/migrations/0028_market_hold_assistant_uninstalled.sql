-- When the held conversation's assistant was removed.

ALTER TABLE market_conversation_holds ADD COLUMN assistant_uninstalled_at INTEGER;
