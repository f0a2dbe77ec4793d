CREATE TABLE $OTHER.regions (
  region CHAR(2) NOT NULL,
  code INT NOT NULL,
  label VARCHAR(40),
  PRIMARY KEY (region, code)
) ENGINE=InnoDB;
CREATE TABLE customers (
  id INT NOT NULL AUTO_INCREMENT COMMENT 'the key',
  name VARCHAR(60) NOT NULL DEFAULT 'O''Brien',
  email VARCHAR(100) NULL DEFAULT NULL,
  bio TEXT,
  age INT CHECK (age >= 0),
  PRIMARY KEY (id),
  UNIQUE KEY customers_email (email),
  KEY customers_bio (bio(10)),
  FULLTEXT KEY customers_ft (bio)
) ENGINE=InnoDB COMMENT='people who buy';
CREATE TABLE orders (
  id BIGINT NOT NULL AUTO_INCREMENT,
  region CHAR(2) NOT NULL,
  code INT NOT NULL,
  customer_id INT,
  placed DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  qty INT NOT NULL DEFAULT 1,
  price DECIMAL(10,2) NOT NULL DEFAULT 0,
  total DECIMAL(12,2) AS (qty * price) VIRTUAL,
  total_kept DECIMAL(12,2) AS (qty * price) PERSISTENT,
  PRIMARY KEY (id),
  KEY orders_placed (placed DESC, id),
  CONSTRAINT orders_region FOREIGN KEY (region, code) REFERENCES $OTHER.regions (region, code) ON UPDATE CASCADE,
  CONSTRAINT orders_customer FOREIGN KEY (customer_id) REFERENCES customers (id) ON DELETE RESTRICT,
  CONSTRAINT orders_qty CHECK (qty > 0)
) ENGINE=InnoDB;
CREATE TABLE order_lines (
  order_id BIGINT NOT NULL,
  line INT NOT NULL,
  customer_id INT,
  note VARCHAR(20),
  UNIQUE KEY order_lines_key (order_id, line),
  CONSTRAINT lines_order FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE,
  CONSTRAINT lines_customer FOREIGN KEY (customer_id) REFERENCES customers (id)
) ENGINE=InnoDB;
CREATE TABLE loose (
  email VARCHAR(100),
  UNIQUE KEY loose_email (email)
) ENGINE=InnoDB;
CREATE TABLE prefixed (
  code VARCHAR(50) NOT NULL,
  UNIQUE KEY prefixed_code (code(10))
) ENGINE=InnoDB;
CREATE TABLE places (
  id INT NOT NULL PRIMARY KEY,
  spot POINT NOT NULL,
  photo BLOB,
  SPATIAL KEY places_spot (spot)
) ENGINE=InnoDB;
CREATE TABLE cache (
  k INT NOT NULL,
  v VARCHAR(10),
  KEY cache_k (k) USING HASH
) ENGINE=MEMORY;
CREATE TABLE `odd``name` (
  `we``ird` INT NOT NULL PRIMARY KEY
) ENGINE=InnoDB;
CREATE VIEW order_totals AS SELECT o.id, c.name, o.qty * o.price AS amount FROM orders o JOIN customers c ON c.id = o.customer_id;
CREATE VIEW big_totals AS SELECT id, amount FROM order_totals WHERE amount > 100;
CREATE TRIGGER orders_z_first BEFORE INSERT ON orders FOR EACH ROW SET NEW.qty = GREATEST(NEW.qty, 1);
CREATE TRIGGER orders_a_second BEFORE INSERT ON orders FOR EACH ROW FOLLOWS orders_z_first SET NEW.price = GREATEST(NEW.price, 0);
CREATE PROCEDURE reset_prices() COMMENT 'zero every price' UPDATE orders SET price = 0;
CREATE PROCEDURE touch_orders() UPDATE orders SET qty = qty;
CREATE FUNCTION add_one(x INT) RETURNS INT DETERMINISTIC RETURN x + 1;
CREATE SEQUENCE invoice_no START WITH 100 COMMENT 'invoice numbers';
