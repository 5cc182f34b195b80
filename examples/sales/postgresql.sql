-- The sample requester database on PostgreSQL: the customers, orders and
-- saved queries (views) of schema.sql, read from the same CSV files.
-- Run it with psql from this folder, as the database's owner, naming the
-- role the report server connects with (docs/reports.md shows how to make it):
--   psql -d sales -v report_role=quorlin_report -f postgresql.sql
-- then store the reports as that role:
--   quorlin report import postgresql://quorlin_report@/sales rptSales.json
--   quorlin report import postgresql://quorlin_report@/sales rptCustomers.json
\set ON_ERROR_STOP on
BEGIN;

CREATE TABLE tblCustomers (
  CustomerID integer PRIMARY KEY,
  CustomerName text NOT NULL,
  Contact text,
  City text,
  Region text NOT NULL,
  Phone text,
  Notes text
);
CREATE TABLE tblOrders (
  OrderID integer PRIMARY KEY,
  CustomerID integer NOT NULL REFERENCES tblCustomers (CustomerID),
  OrderDate date NOT NULL,
  Product text NOT NULL,
  Quantity integer NOT NULL,
  UnitPrice numeric(12,2) NOT NULL
);
-- An empty field is Null only in Notes, as the SQLite sample has it.
\copy tblCustomers FROM 'customers.csv' WITH (FORMAT csv, HEADER, FORCE_NOT_NULL (Contact, City, Phone))
\copy tblOrders FROM 'orders.csv' WITH (FORMAT csv, HEADER)

CREATE VIEW qrySales AS
  SELECT o.OrderID, o.OrderDate, c.Region, c.CustomerName, o.Product, o.Quantity, o.UnitPrice,
         round(o.Quantity * o.UnitPrice, 2) AS Amount
  FROM tblOrders AS o JOIN tblCustomers AS c ON c.CustomerID = o.CustomerID;

CREATE VIEW qryCustomers AS
  SELECT c.CustomerID, c.CustomerName, c.Contact, c.City, c.Region, c.Phone, c.Notes,
         count(o.OrderID) AS Orders, round(coalesce(sum(o.Quantity * o.UnitPrice), 0), 2) AS Turnover
  FROM tblCustomers AS c LEFT JOIN tblOrders AS o ON o.CustomerID = c.CustomerID
  GROUP BY c.CustomerID;

-- The report role reads the data and owns the saved queries, whose SQL a
-- request may replace; it creates quorlin_reports when the first report is
-- imported. Nothing more.
GRANT CONNECT ON DATABASE :"DBNAME" TO :"report_role";
GRANT USAGE, CREATE ON SCHEMA public TO :"report_role";
GRANT SELECT ON tblCustomers, tblOrders TO :"report_role";
ALTER VIEW qrySales OWNER TO :"report_role";
ALTER VIEW qryCustomers OWNER TO :"report_role";

COMMIT;
