-- The conversations whose settings name a team, held by an index of only
-- those rows: removing a team finds every conversation that names it, and a
-- start finds those their team does not hold (a teammate whose spawn was
-- cut short before its place in the team was stored), whatever the rest of
-- the store holds. A conversation leaves the index when its team binding
-- is cleared or it is deleted. A row whose settings are not valid JSON
-- names no team (and is still written: the expression never fails).

CREATE INDEX IF NOT EXISTS idx_conversations_team_id ON conversations(CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END) WHERE CASE WHEN json_valid(extra) THEN json_extract(extra, '$.teamId') END IS NOT NULL;
