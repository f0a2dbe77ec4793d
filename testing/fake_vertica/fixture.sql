-- The data a fresh fake Vertica starts with, so that a session has rows to
-- show and to page through.
CREATE TABLE IF NOT EXISTS zv_numbers (n INT PRIMARY KEY, name VARCHAR(100), ratio FLOAT,
                                       ok BOOLEAN, born DATE, raw VARBINARY(16));
INSERT OR IGNORE INTO zv_numbers VALUES
  (1, 'one', 0.5, 1, '2024-01-01', X'00FF'),
  (2, 'two', 1.5, 0, '2024-01-02', X'5C41'),
  (3, 'three', 2.5, 1, '2024-01-03', NULL),
  (4, 'four', NULL, NULL, NULL, NULL),
  (5, 'five', 4.5, 0, '2024-01-05', X'');
CREATE TABLE IF NOT EXISTS zv_many (n INT PRIMARY KEY);
INSERT OR IGNORE INTO zv_many WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s
  WHERE v < 25000) SELECT v FROM s;
-- Result sizes the session's paging and streaming are checked on.
CREATE TABLE IF NOT EXISTS zv_rows_250 (n INT PRIMARY KEY, label VARCHAR(20));
INSERT OR IGNORE INTO zv_rows_250 WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s
  WHERE v < 250) SELECT v, 'row ' || v FROM s;
CREATE TABLE IF NOT EXISTS zv_rows_2500 (n INT PRIMARY KEY, label VARCHAR(20));
INSERT OR IGNORE INTO zv_rows_2500 WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s
  WHERE v < 2500) SELECT v, 'row ' || v FROM s;
