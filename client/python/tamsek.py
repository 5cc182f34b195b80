"""tamsek: the Quorlin report queue client for Python web pages.

A page creates a CTamsek and calls MakeReport, which queues a report request
and waits until the queue server has written the file; it returns the file's
bare name, or a text beginning with "Report Error: ". GetQueueSize,
WriteQueueHTML and ArchiveQueue count, list and archive the requests. A
QueuePath is the queue file or a postgresql:// URI, passed on as it stands.

Arguments of MakeReport have three states, as the blank check needs:
None or EMPTY (a value the page never set) counts as blank, NULL (the
database's Null) does not, and a str is blank only when it is "".

The module is a ctypes binding of libtamsek.so; it looks for the library in
the TAMSEK_LIBRARY environment variable (a file path), then beside this file,
then on the system's library path.
"""

import collections
import ctypes
import ctypes.util
import os

__all__ = ["CTamsek", "TamsekError", "Outcome", "EMPTY", "NULL",
           "DONE", "FAILED", "WITHDRAWN", "QUEUE_UNAVAILABLE"]

_OK, _E_ARGUMENT, _E_FAILED, _E_MEMORY = 0, -1, -2, -3
_KIND_EMPTY, _KIND_NULL, _KIND_TEXT = 0, 1, 2


class _Marker:
    __slots__ = ("_name",)

    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return "tamsek." + self._name


EMPTY = _Marker("EMPTY")
NULL = _Marker("NULL")


# The kinds of an Outcome, as the library names them (enum tamsek_outcome).
DONE, FAILED, WITHDRAWN, QUEUE_UNAVAILABLE = "done", "failed", "withdrawn", "queue unavailable"

Outcome = collections.namedtuple("Outcome", ["kind", "text"])
Outcome.__doc__ = """What became of a request: kind is DONE (text is the file's bare
name), FAILED (the report failed or was refused), WITHDRAWN (its wait limit
ran out) or QUEUE_UNAVAILABLE (the queue could not be reached or read; a
request queued before stays queued); text is what MakeReport returns."""


class TamsekError(RuntimeError):
    """A failed call: the database could not be read, a count overflowed, or
    an argument was refused. str() is the library's description."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class _Value(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("text", ctypes.c_char_p)]


_SetComplete = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_Text = ctypes.POINTER(ctypes.c_char)


def _find_library():
    explicit = os.environ.get("TAMSEK_LIBRARY")
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("libtamsek.so.1", "libtamsek.so"):
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            return candidate
    return ctypes.util.find_library("tamsek") or "libtamsek.so.1"


def _load(path):
    lib = ctypes.CDLL(path)
    lib.tamsek_create.restype = ctypes.c_void_p
    lib.tamsek_create.argtypes = []
    lib.tamsek_destroy.restype = None
    lib.tamsek_destroy.argtypes = [ctypes.c_void_p]
    lib.tamsek_set_host.argtypes = [ctypes.c_void_p, _SetComplete, ctypes.c_void_p]
    lib.tamsek_make_report.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Value), ctypes.c_int,
                                       ctypes.POINTER(_Text)]
    lib.tamsek_make_report_wait.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Value), ctypes.c_int,
                                            ctypes.c_double, ctypes.POINTER(_Text)]
    lib.tamsek_make_report_outcome.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Value), ctypes.c_int,
                                               ctypes.c_double, ctypes.POINTER(ctypes.c_int),
                                               ctypes.POINTER(_Text)]
    lib.tamsek_cancel_report.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_longlong,
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_Text)]
    lib.tamsek_outcome_name.restype = ctypes.c_char_p
    lib.tamsek_outcome_name.argtypes = [ctypes.c_int]
    lib.tamsek_get_queue_size.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                          ctypes.POINTER(ctypes.c_int)]
    lib.tamsek_fetch_report.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_longlong,
                                        ctypes.c_char_p, ctypes.POINTER(ctypes.c_longlong)]
    lib.tamsek_write_queue_html.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                            ctypes.POINTER(_Text)]
    lib.tamsek_archive_queue.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                         ctypes.POINTER(ctypes.c_int)]
    lib.tamsek_last_error.restype = ctypes.c_char_p
    lib.tamsek_last_error.argtypes = [ctypes.c_void_p]
    lib.tamsek_free.restype = None
    lib.tamsek_free.argtypes = [_Text]
    lib.tamsek_content_type.restype = ctypes.c_char_p
    lib.tamsek_content_type.argtypes = [ctypes.c_char_p]
    return lib


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = _load(_find_library())
    return _lib


def _value(v):
    if v is None or v is EMPTY:
        return _Value(_KIND_EMPTY, None)
    if v is NULL:
        return _Value(_KIND_NULL, None)
    if not isinstance(v, str):
        v = str(v)
    return _Value(_KIND_TEXT, v.encode("utf-8"))


def _arguments(*values):
    return (_Value * 16)(*[_value(v) for v in values])


class CTamsek:
    """One client object, which may be reused. A call on a queue file opens
    and closes its own connections; on a PostgreSQL queue the object keeps
    its connection, idle, for its next call there, and closes it when the
    object goes (close() or garbage collection).

    set_complete, when given, is called without arguments each time a method
    has done its work (the host's notification)."""

    def __init__(self, set_complete=None):
        self._lib = _library()
        self._handle = self._lib.tamsek_create()
        if not self._handle:
            raise MemoryError("tamsek_create failed")
        self._callback = None
        if set_complete is not None:
            self._callback = _SetComplete(lambda _context: set_complete())
            self._check(self._lib.tamsek_set_host(self._handle, self._callback, None))

    def close(self):
        if self._handle:
            self._lib.tamsek_destroy(self._handle)
            self._handle = None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _check(self, status):
        if status != _OK:
            message = self._lib.tamsek_last_error(self._handle).decode("utf-8", "replace")
            raise TamsekError(message, status)

    def _take(self, text):
        try:
            return ctypes.string_at(text).decode("utf-8", "replace")
        finally:
            self._lib.tamsek_free(text)

    def MakeReport(self, QueuePath, DatabasePath, Reportname, QueryName, QueryText,
                   ReportFormat, P1="", P2="", P3="", P4="", P5="", P6="", P7="", P8="",
                   P9="", P10="", wait_seconds=None):
        """Queues a report and waits until the server has completed it:
        without limit, or at most wait_seconds (a number above 0) from the
        call's start, after which the request is withdrawn if still waiting
        and the result names the request and the limit. Returns the bare
        file name or "Report Error: ..."."""
        args = _arguments(QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat,
                          P1, P2, P3, P4, P5, P6, P7, P8, P9, P10)
        out = _Text()
        if wait_seconds is None:
            status = self._lib.tamsek_make_report(self._handle, args, 16, ctypes.byref(out))
        else:
            status = self._lib.tamsek_make_report_wait(self._handle, args, 16,
                                                       float(wait_seconds), ctypes.byref(out))
        self._check(status)
        return self._take(out)

    def MakeReportOutcome(self, QueuePath, DatabasePath, Reportname, QueryName, QueryText,
                          ReportFormat, P1="", P2="", P3="", P4="", P5="", P6="", P7="", P8="",
                          P9="", P10="", wait_seconds=None):
        """MakeReport, returning an Outcome: its kind tells a queue that is
        down (QUEUE_UNAVAILABLE) from a report that failed (FAILED)."""
        args = _arguments(QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat,
                          P1, P2, P3, P4, P5, P6, P7, P8, P9, P10)
        out = _Text()
        kind = ctypes.c_int()
        self._check(self._lib.tamsek_make_report_outcome(
            self._handle, args, 16, 0.0 if wait_seconds is None else float(wait_seconds),
            ctypes.byref(kind), ctypes.byref(out)))
        return Outcome(self._lib.tamsek_outcome_name(kind.value).decode("ascii"), self._take(out))

    def CancelReport(self, QueuePath, Sequence):
        """Cancels request Sequence: one waiting or under way is withdrawn
        (WITHDRAWN; a server working on it stops), one complete already
        keeps its Outcome."""
        out = _Text()
        kind = ctypes.c_int()
        self._check(self._lib.tamsek_cancel_report(
            self._handle, str(QueuePath).encode("utf-8"), int(Sequence), ctypes.byref(kind),
            ctypes.byref(out)))
        return Outcome(self._lib.tamsek_outcome_name(kind.value).decode("ascii"), self._take(out))

    def FetchReport(self, QueuePath, Sequence, DestPath):
        """Writes the report file the PostgreSQL queue keeps for request
        Sequence ([output] store=queue) to DestPath; returns its size in
        bytes. Raises TamsekError when the queue keeps none for it."""
        size = ctypes.c_longlong()
        self._check(self._lib.tamsek_fetch_report(
            self._handle, str(QueuePath).encode("utf-8"), int(Sequence),
            str(DestPath).encode("utf-8"), ctypes.byref(size)))
        return size.value

    def GetQueueSize(self, QueuePath):
        """The number of requests not yet complete. Raises TamsekError."""
        size = ctypes.c_int()
        self._check(self._lib.tamsek_get_queue_size(
            self._handle, str(QueuePath).encode("utf-8"), ctypes.byref(size)))
        return size.value

    def WriteQueueHTML(self, QueuePath, NumOfRecs):
        """The NumOfRecs newest requests as an HTML table, or "Queue is
        empty". Raises TamsekError."""
        out = _Text()
        self._check(self._lib.tamsek_write_queue_html(
            self._handle, str(QueuePath).encode("utf-8"), int(NumOfRecs), ctypes.byref(out)))
        return self._take(out)

    @staticmethod
    def ContentType(FileName):
        """The media type to send the report file FileName as (a Content-Type
        value), by its extension; "application/octet-stream" for others."""
        return _library().tamsek_content_type(str(FileName).encode("utf-8")).decode("ascii")

    def ArchiveQueue(self, QueuePath):
        """Moves the completed requests to the archive database: 1 when done,
        0 when archiving gave up (at once for a damaged queue file)."""
        outcome = ctypes.c_int()
        self._check(self._lib.tamsek_archive_queue(
            self._handle, str(QueuePath).encode("utf-8"), ctypes.byref(outcome)))
        return outcome.value
