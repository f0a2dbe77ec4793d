-- The peer's data: a database with tables to show, page through and change.
CREATE DATABASE IF NOT EXISTS zv_test;
CREATE TABLE IF NOT EXISTS zv_test.zv_numbers (n UInt32, name String) ENGINE = MergeTree ORDER BY n;
INSERT INTO zv_test.zv_numbers SELECT number + 1, concat('row ', toString(number + 1)) FROM numbers(5);
CREATE TABLE IF NOT EXISTS zv_test.zv_many (n UInt32, label LowCardinality(String), price Decimal(18, 4), at DateTime64(3)) ENGINE = MergeTree ORDER BY n;
INSERT INTO zv_test.zv_many SELECT number + 1, concat('item ', toString(number % 7)), number / 4, toDateTime64('2024-01-01 00:00:00', 3) + number FROM numbers(5000);
