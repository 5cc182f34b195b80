#!/usr/bin/python3
"""A site's writer beside a report (bench/engine/writer_beside_report.sh).

  site_writer.py insert DB            one row a transaction into the site's
                                      tblVisits (which no report reads, so the
                                      report's work stays the same), as a page
                                      would insert it, until SIGTERM; then
                                      prints inserts, failures, rate and latencies
  site_writer.py insert DB nocheckpoint   the same with the writer's automatic
                                      checkpoints off, so the log only grows
  site_writer.py burst DB CUSTOMER N  N orders for CUSTOMER in one transaction
  site_writer.py hold DB SECONDS      a read transaction held for SECONDS, as a
                                      report would hold one across its passes

Every connection waits up to 5 s for a lock (Python's default), as a PHP or
Python page would.
"""
import signal
import sqlite3
import sys
import time

VISIT = "INSERT INTO tblVisits (Page, Seen) VALUES ('/orders', datetime('now'))"
ORDER = ("INSERT INTO tblOrders (CustomerID, OrderDate, Product, Quantity, UnitPrice) "
         "VALUES (?, '2026-07-01', 'Site order', 1, 1.0)")


def insert(db, checkpoints=True):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    con = sqlite3.connect(db, timeout=5, isolation_level=None)
    if not checkpoints:
        con.execute("PRAGMA wal_autocheckpoint=0")
    con.execute("CREATE TABLE IF NOT EXISTS tblVisits (ID INTEGER PRIMARY KEY, Page TEXT, Seen TEXT)")
    latencies, failures, begun = [], 0, time.monotonic()
    while not stop:
        t = time.monotonic()
        try:
            con.execute(VISIT)
            latencies.append(time.monotonic() - t)
        except sqlite3.OperationalError:
            failures += 1
    took = time.monotonic() - begun
    latencies.sort()
    pick = lambda q: 1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")
    print("inserts %d, failed %d, %.0f/s over %.1f s, latency p50 %.2f ms p99 %.2f ms max %.1f ms"
          % (len(latencies), failures, len(latencies) / took, took, pick(0.5), pick(0.99),
             1000 * latencies[-1] if latencies else float("nan")))


def burst(db, customer, n):
    con = sqlite3.connect(db, timeout=5, isolation_level=None)
    t = time.monotonic()
    con.execute("BEGIN IMMEDIATE")
    con.executemany(ORDER, [(customer,)] * n)
    con.execute("COMMIT")
    print("burst of %d orders committed in %.2f s" % (n, time.monotonic() - t))


def hold(db, seconds):
    con = sqlite3.connect(db, timeout=5, isolation_level=None)
    con.execute("BEGIN")
    con.execute("SELECT count(*) FROM tblOrders").fetchone()
    time.sleep(seconds)
    con.execute("COMMIT")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "insert":
        insert(sys.argv[2], sys.argv[3:] != ["nocheckpoint"])
    elif mode == "burst":
        burst(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        hold(sys.argv[2], float(sys.argv[3]))
