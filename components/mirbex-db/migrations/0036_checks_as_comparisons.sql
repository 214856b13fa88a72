-- The value checks of the two tables every turn writes, spelled as
-- comparisons. SQLite tests a value against a list of more than two
-- constants ("x IN ('a', 'b', 'c')") through a temporary index of the list
-- that it builds and drops at every row written: two for each message
-- stored, one for each status or outcome a turn sets. The same rules as
-- comparisons cost nothing of the kind.
--
-- The rules do not change (NULL still passes where it passed), so every
-- stored row keeps obeying them: the tables' definitions are rewritten in
-- place, as SQLite provides for changing a CHECK constraint, and no row is
-- copied. A definition that does not read as expected is left as it is.
-- The table made and dropped last moves the schema's version number on, so
-- every connection reads the new definitions.

PRAGMA writable_schema = ON;

UPDATE sqlite_master SET sql = replace(replace(sql,
    'CHECK (position IN (''left'', ''right'', ''center'', ''pop''))',
    'CHECK (position = ''left'' OR position = ''right'' OR position = ''center'' OR position = ''pop'')'),
    'CHECK (status IN (''finish'', ''pending'', ''error'', ''work''))',
    'CHECK (status = ''finish'' OR status = ''pending'' OR status = ''error'' OR status = ''work'')')
WHERE type = 'table' AND name = 'messages';

UPDATE sqlite_master SET sql = replace(replace(sql,
    'CHECK (status IN (''pending'', ''running'', ''finished''))',
    'CHECK (status = ''pending'' OR status = ''running'' OR status = ''finished'')'),
    'CHECK (last_turn_outcome IS NULL OR last_turn_outcome IN (''ok'', ''error'', ''cancelled''))',
    'CHECK (last_turn_outcome IS NULL OR last_turn_outcome = ''ok'' OR last_turn_outcome = ''error'' OR last_turn_outcome = ''cancelled'')')
WHERE type = 'table' AND name = 'conversations';

PRAGMA writable_schema = RESET;

CREATE TABLE mirbex_schema_moved (x INTEGER);
DROP TABLE mirbex_schema_moved;
