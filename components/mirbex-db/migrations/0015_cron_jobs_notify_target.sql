-- The chat that receives a scheduled job's results, as JSON; NULL for none.

ALTER TABLE cron_jobs ADD COLUMN notify_target TEXT;
