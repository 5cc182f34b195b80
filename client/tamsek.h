/* client/tamsek.h: the C interface of libtamsek.so (soname libtamsek.so.1).
 *
 * Web pages in any language reach the report queue through these functions:
 * tamsek_make_report queues a report request and waits for its file,
 * tamsek_get_queue_size, tamsek_write_queue_html and tamsek_archive_queue
 * count, list and archive the requests, tamsek_content_type names a report
 * file's media type for its download. A queue path is a queue file or a
 * postgresql:// URI. Each function opens its own connections to a queue
 * file and closes them before it returns; a handle keeps its connection to
 * a PostgreSQL queue, idle, for its next call to that queue, and closes it
 * in tamsek_destroy.
 *
 * Conventions:
 * - Every function that can fail returns an int status: TAMSEK_OK (0) or one
 *   of the negative TAMSEK_E_* codes. After a failure tamsek_last_error()
 *   gives its description; no C++ exception ever leaves the library.
 * - Strings go in and out as NUL-terminated UTF-8. A string returned through
 *   a char** out-parameter belongs to the caller and is released with
 *   tamsek_free; out-parameters are left untouched on failure.
 * - A handle is used by one thread at a time; handles are independent of one
 *   another, so a process may use any number of them at once.
 * - The declarations use no macros, so PHP's FFI can read them once the
 *   preprocessor lines are dropped.
 */
#ifndef QUORLIN_TAMSEK_H
#define QUORLIN_TAMSEK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
enum tamsek_status {
  TAMSEK_OK = 0,
  TAMSEK_E_ARGUMENT = -1, /* a null handle or pointer, an unknown kind, a count or number out of range */
  TAMSEK_E_FAILED = -2,   /* the call failed (database missing, locked or broken, overflow) */
  TAMSEK_E_MEMORY = -3    /* out of memory */
};

/* The three states of a page's argument. */
enum tamsek_kind {
  TAMSEK_EMPTY = 0, /* a variable the page never set: counts as blank */
  TAMSEK_NULL = 1,  /* the database's Null: not blank, stored as the empty text */
  TAMSEK_TEXT = 2   /* the text in `text` */
};

typedef struct tamsek_value {
  int kind;         /* one of enum tamsek_kind */
  const char *text; /* for TAMSEK_TEXT: the text (NULL reads as ""); ignored otherwise */
} tamsek_value;

/* An opaque handle: one CTamsek object. */
typedef struct tamsek tamsek;

/* The host's notification that a call has done its work. */
typedef void (*tamsek_set_complete_fn)(void *context);

/* Creates a handle, or returns NULL when memory is short. Release it with
 * tamsek_destroy. */
tamsek *tamsek_create(void);

/* Releases a handle and its last error text. NULL is harmless. */
void tamsek_destroy(tamsek *handle);

/* Sets (or, with fn NULL, clears) the function called with `context` when a
 * call has done its work. Without one nothing is told. */
int tamsek_set_host(tamsek *handle, tamsek_set_complete_fn fn, void *context);

/* MakeReport. args holds count values (6 to 16): QueuePath, DatabasePath,
 * Reportname, QueryName, QueryText, ReportFormat, then P1 .. P10; omitted
 * P values are the empty text. Blocks until the queue server has completed
 * the request (no time limit; see tamsek_make_report_wait). On TAMSEK_OK *result is the produced file's
 * bare name or a text beginning with "Report Error: ": a failed report is a
 * result, not a failed call. TAMSEK_E_ARGUMENT for a bad handle, args,
 * count, kind or result pointer. */
int tamsek_make_report(tamsek *handle, const tamsek_value *args, int count, char **result);

/* MakeReport with a time limit: as tamsek_make_report, but the wait ends
 * wait_seconds after the call began (more than 0, at most 31536000, a
 * year). When it runs out, the request is withdrawn if it is still waiting
 * (the server then skips it) and *result is "Report Error: " with a text
 * naming the request and the limit. TAMSEK_E_ARGUMENT for a wait_seconds
 * out of range (NaN included). */
int tamsek_make_report_wait(tamsek *handle, const tamsek_value *args, int count,
                            double wait_seconds, char **result);

/* What became of a request, so a page can tell "the queue is down" from
 * "the report failed". */
enum tamsek_outcome {
  TAMSEK_DONE = 0,             /* the server produced the file: the result is its bare name */
  TAMSEK_REPORT_FAILED = 1,    /* the report failed, or was refused before it was queued */
  TAMSEK_WITHDRAWN = 2,        /* the wait limit ran out and the request was withdrawn */
  TAMSEK_QUEUE_UNAVAILABLE = 3 /* the queue could not be reached or read; a request queued
                                  before stays queued, its outcome still to come */
};

/* MakeReport with the kind of its outcome: as tamsek_make_report_wait, or
 * as tamsek_make_report (no limit) when wait_seconds is 0. On TAMSEK_OK
 * *outcome receives one of enum tamsek_outcome and *result the text
 * tamsek_make_report would give: the file's bare name for TAMSEK_DONE, a
 * text beginning with "Report Error: " for the others. TAMSEK_E_ARGUMENT as
 * for tamsek_make_report_wait, or for a NULL outcome. */
int tamsek_make_report_outcome(tamsek *handle, const tamsek_value *args, int count,
                               double wait_seconds, int *outcome, char **result);

/* CancelReport: cancels request `sequence` of the queue at queue_path. One
 * still waiting, or under way on a server (which stops at its next renewal
 * of the claim, leaving no file), is withdrawn: *outcome TAMSEK_WITHDRAWN,
 * *result "Report Error: The request N was cancelled by its caller.". One
 * complete already keeps its outcome, given as tamsek_make_report_outcome
 * gives it; TAMSEK_QUEUE_UNAVAILABLE when the queue cannot be reached.
 * TAMSEK_E_ARGUMENT for a NULL pointer or a sequence out of -2147483648 ..
 * 2147483647. */
int tamsek_cancel_report(tamsek *handle, const char *queue_path, long long sequence, int *outcome,
                         char **result);

/* FetchReport: writes the report file the PostgreSQL queue at queue_path
 * keeps for request `sequence` (kept by servers with [output] store=queue)
 * to dest_path, which holds either the whole report or what it held
 * before; *size (when not NULL) receives its size in bytes. TAMSEK_E_FAILED
 * when the queue keeps no files (a SQLite file), keeps none for the request
 * (not done, failed, archived), cannot be reached, or dest_path cannot be
 * written: tamsek_last_error says which. TAMSEK_E_ARGUMENT for a NULL path
 * or a sequence out of -2147483648 .. 2147483647. */
int tamsek_fetch_report(tamsek *handle, const char *queue_path, long long sequence, const char *dest_path,
                        long long *size);

/* The name of an outcome: "done", "failed", "withdrawn", "queue
 * unavailable"; "" for a number that is none. A constant string. */
const char *tamsek_outcome_name(int outcome);

/* GetQueueSize: *size receives the number of requests not yet complete.
 * TAMSEK_E_FAILED when the database cannot be read, is damaged (a queue
 * file is checked whole first; tamsek_last_error names it) or the count
 * exceeds 32767. */
int tamsek_get_queue_size(tamsek *handle, const char *queue_path, int *size);

/* WriteQueueHTML: *html receives the num_of_recs newest requests as an HTML
 * table, or "Queue is empty". num_of_recs must lie in -32768 .. 32767
 * (TAMSEK_E_ARGUMENT otherwise); TAMSEK_E_FAILED when the database cannot be
 * read. */
int tamsek_write_queue_html(tamsek *handle, const char *queue_path, int num_of_recs, char **html);

/* ArchiveQueue: *outcome receives 1 when the completed requests were moved
 * to the archive database, 0 when archiving gave up (a damaged queue or
 * archive file at once, without repeating). Archiving's own failures are
 * this outcome, not a failed call: the call returns TAMSEK_OK, and after an
 * outcome of 0 tamsek_last_error says why (a damaged file is named). */
int tamsek_archive_queue(tamsek *handle, const char *queue_path, int *outcome);

/* The description of the handle's last failed call, "" after a successful
 * one (but for tamsek_archive_queue's outcome 0, which it explains). Owned by the handle; valid until its next call. A NULL handle gives a
 * fixed text. */
const char *tamsek_last_error(const tamsek *handle);

/* Releases a string returned by this library. NULL is harmless. */
void tamsek_free(char *text);

/* The library's version, "1.0". */
const char *tamsek_version(void);

/* The media type a page sends a report file named file_name as (its
 * Content-Type), by the file's extension: "application/pdf" for
 * "Report3.PDF", "text/csv; charset=utf-8" for a CSV, and
 * "application/octet-stream" for any other name or NULL. A constant string
 * of the library, never freed; safe from any thread. */
const char *tamsek_content_type(const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
