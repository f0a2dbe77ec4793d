-- table orders
CREATE TABLE `orders` (
  `id` bigint(20) NOT NULL AUTO_INCREMENT,
  `region` char(2) NOT NULL,
  `code` int(11) NOT NULL,
  `customer_id` int(11) DEFAULT NULL,
  `placed` datetime NOT NULL DEFAULT current_timestamp(),
  `qty` int(11) NOT NULL DEFAULT 1,
  `price` decimal(10,2) NOT NULL DEFAULT 0.00,
  `total` decimal(12,2) GENERATED ALWAYS AS (`qty` * `price`) VIRTUAL,
  `total_kept` decimal(12,2) GENERATED ALWAYS AS (`qty` * `price`) STORED,
  PRIMARY KEY (`id`),
  KEY `orders_placed` (`placed` DESC,`id`),
  KEY `orders_region` (`region`,`code`),
  KEY `orders_customer` (`customer_id`),
  CONSTRAINT `orders_customer` FOREIGN KEY (`customer_id`) REFERENCES `customers` (`id`),
  CONSTRAINT `orders_region` FOREIGN KEY (`region`, `code`) REFERENCES `$OTHER`.`regions` (`region`, `code`) ON UPDATE CASCADE,
  CONSTRAINT `orders_qty` CHECK (`qty` > 0)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci;

-- view order_totals
CREATE ALGORITHM=UNDEFINED DEFINER=`zv`@`%` SQL SECURITY DEFINER VIEW `order_totals` AS select `o`.`id` AS `id`,`c`.`name` AS `name`,`o`.`qty` * `o`.`price` AS `amount` from (`orders` `o` join `customers` `c` on(`c`.`id` = `o`.`customer_id`));

-- index PRIMARY
ALTER TABLE $DB.orders ADD PRIMARY KEY (id);

-- index orders_placed
CREATE INDEX orders_placed ON $DB.orders (placed DESC, id);

-- index customers_ft
CREATE FULLTEXT INDEX customers_ft ON $DB.customers (bio);

-- sequence invoice_no
CREATE SEQUENCE `invoice_no` start with 100 minvalue 1 maxvalue 9223372036854775806 increment by 1 cache 1000 nocycle ENGINE=InnoDB COMMENT='invoice numbers';

-- trigger orders_z_first
CREATE DEFINER=`zv`@`%` TRIGGER orders_z_first BEFORE INSERT ON orders FOR EACH ROW SET NEW.qty = GREATEST(NEW.qty, 1);

-- function add_one
CREATE DEFINER=`zv`@`%` FUNCTION `add_one`(x INT) RETURNS int(11)
    DETERMINISTIC
RETURN x + 1;

-- procedure reset_prices
CREATE DEFINER=`zv`@`%` PROCEDURE `reset_prices`()
    COMMENT 'zero every price'
UPDATE orders SET price = 0;

