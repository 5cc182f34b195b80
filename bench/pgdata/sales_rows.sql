-- bench/engine/sales_rows.sql for PostgreSQL: the same :rows generated
-- orders over six months, spread over every customer. Run with psql
-- -v rows=N after examples/sales/postgresql.sql.
DELETE FROM tblOrders;
INSERT INTO tblOrders (OrderID, CustomerID, OrderDate, Product, Quantity, UnitPrice)
SELECT 100000 + i,
       1 + (i * 7) % 24,
       date '2026-01-01' + (i * 13) % 181,
       CASE i % 8 WHEN 0 THEN 'Oak board 2m' WHEN 1 THEN 'Brass hinges (pair)' WHEN 2 THEN 'Wood glue 1l'
                  WHEN 3 THEN 'Sanding discs (50)' WHEN 4 THEN 'Varnish 2.5l' WHEN 5 THEN 'Screws assorted'
                  WHEN 6 THEN 'Dowels (100)' ELSE 'Workbench' END,
       1 + (i * 5) % 40,
       round(2 + ((i * 37) % 1900) / 10.0, 2)
FROM generate_series(1, :rows) AS i;
ANALYZE tblOrders;
