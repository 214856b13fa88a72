-- The conversation source "zaredo" is "mirbex" from now on.

UPDATE conversations SET source = 'mirbex' WHERE source = 'zaredo';
