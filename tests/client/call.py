# One call of the Python class, for the tests: python3 call.py VERB ARGS...
#   make-report QUEUE DATABASE REPORT QUERYNAME QUERYTEXT FORMAT
#   make-report-outcome (the same; writes KIND|TEXT) | cancel QUEUE SEQUENCE (KIND|TEXT)
#   queue-size QUEUE | queue-html QUEUE N | archive QUEUE | fetch-report QUEUE SEQUENCE DEST (its size)
# Writes the result as the class returns it (no newline added); a failure
# writes "failed: MESSAGE" and exits 1.
import sys

import tamsek

verb, args = sys.argv[1], sys.argv[2:]
client = tamsek.CTamsek()
try:
    if verb == "make-report":
        result = client.MakeReport(*args)
    elif verb == "make-report-outcome":
        result = "%s|%s" % client.MakeReportOutcome(*args)
    elif verb == "cancel":
        result = "%s|%s" % client.CancelReport(args[0], int(args[1]))
    elif verb == "queue-size":
        result = client.GetQueueSize(args[0])
    elif verb == "queue-html":
        result = client.WriteQueueHTML(args[0], int(args[1]))
    elif verb == "fetch-report":
        result = client.FetchReport(args[0], int(args[1]), args[2])
    elif verb == "archive":
        result = client.ArchiveQueue(args[0])
    else:
        sys.exit("unknown verb " + verb)
except tamsek.TamsekError as e:
    sys.stdout.write("failed: %s" % e)
    sys.exit(1)
sys.stdout.write(str(result))
