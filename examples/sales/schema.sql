-- The sample requester database: customers, their orders, and the saved
-- queries (views) that the sample reports draw from.
CREATE TABLE tblCustomers (
  CustomerID INTEGER PRIMARY KEY,
  CustomerName TEXT NOT NULL,
  Contact TEXT,
  City TEXT,
  Region TEXT NOT NULL,
  Phone TEXT,
  Notes TEXT
);
CREATE TABLE tblOrders (
  OrderID INTEGER PRIMARY KEY,
  CustomerID INTEGER NOT NULL REFERENCES tblCustomers (CustomerID),
  OrderDate TEXT NOT NULL,          -- 'YYYY-MM-DD'
  Product TEXT NOT NULL,
  Quantity INTEGER NOT NULL,
  UnitPrice REAL NOT NULL
);
.import --csv --skip 1 customers.csv tblCustomers
.import --csv --skip 1 orders.csv tblOrders
UPDATE tblCustomers SET Notes = NULL WHERE Notes = '';

CREATE VIEW qrySales AS
  SELECT o.OrderID, o.OrderDate, c.Region, c.CustomerName, o.Product, o.Quantity, o.UnitPrice,
         round(o.Quantity * o.UnitPrice, 2) AS Amount
  FROM tblOrders AS o JOIN tblCustomers AS c ON c.CustomerID = o.CustomerID;

CREATE VIEW qryCustomers AS
  SELECT c.CustomerID, c.CustomerName, c.Contact, c.City, c.Region, c.Phone, c.Notes,
         count(o.OrderID) AS Orders, round(coalesce(sum(o.Quantity * o.UnitPrice), 0), 2) AS Turnover
  FROM tblCustomers AS c LEFT JOIN tblOrders AS o ON o.CustomerID = c.CustomerID
  GROUP BY c.CustomerID;
