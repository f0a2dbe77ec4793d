CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, data BLOB);
INSERT OR IGNORE INTO items (id, name, price, data) VALUES (1, 'apple', 1.5, X'0102FF'), (2, 'pear', 2.0, NULL);
