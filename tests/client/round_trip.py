# One round trip through the Python class:
#   python3 round_trip.py QUEUE DATABASE MISSING_QUEUE
import sys

import tamsek

queue, database, missing = sys.argv[1], sys.argv[2], sys.argv[3]
told = []
client = tamsek.CTamsek(lambda: told.append(1))
print(client.MakeReport(queue, database, "rptSales", "", "", "RTF", P1="from python"))
print(client.MakeReport(queue, database, "rptMissing", "", "", "RTF"))
print(client.MakeReport(queue, None, "rptSales", "", "", "RTF"))
print(client.MakeReport(queue, database, "rptSales", tamsek.NULL, "", "RTF", P2=tamsek.NULL))
print(client.GetQueueSize(queue))
print(client.WriteQueueHTML(queue, 1))
print(client.ArchiveQueue(queue))
try:
    client.GetQueueSize(missing)
except tamsek.TamsekError as e:
    print("failed:", e)
print(len(told))
for name in ("Report1.RTF", "Report2.xlsx", "Report3.csv", "notes.txt"):
    print(tamsek.CTamsek.ContentType(name))
