/* The C interface from a C program: every entry point, its status codes,
 * its error texts and its ownership rules, on a fresh program folder. No
 * queue server runs, so no call here waits for a report. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/tamsek.h"

static int failures = 0;

static void check(int ok, const char *what, int line) {
  if (!ok) {
    fprintf(stderr, "line %d: %s\n", line, what);
    ++failures;
  }
}
#define CHECK(cond) check((cond), #cond, __LINE__)

static int notified = 0;
static void on_complete(void *context) { notified += *(int *)context; }

int main(int argc, char **argv) {
  char queue[4096], missing[4096];
  tamsek *t;
  char *text = NULL;
  int n = -7, step = 1;
  tamsek_value args[16];
  int i;

  if (argc != 2) {
    fprintf(stderr, "usage: %s PROGRAM_FOLDER\n", argv[0]);
    return 2;
  }
  snprintf(queue, sizeof queue, "%s/Reportqueue.mdb", argv[1]);
  snprintf(missing, sizeof missing, "%s/Missing.mdb", argv[1]);

  /* Releasing nothing is harmless. */
  tamsek_destroy(NULL);
  tamsek_free(NULL);
  CHECK(strcmp(tamsek_version(), "1.0") == 0);
  CHECK(strlen(tamsek_last_error(NULL)) > 0);
  CHECK(tamsek_get_queue_size(NULL, queue, &n) == TAMSEK_E_ARGUMENT);

  t = tamsek_create();
  CHECK(t != NULL);
  CHECK(tamsek_set_host(t, on_complete, &step) == TAMSEK_OK);
  CHECK(strcmp(tamsek_last_error(t), "") == 0);

  CHECK(tamsek_get_queue_size(t, queue, &n) == TAMSEK_OK && n == 0);
  CHECK(tamsek_write_queue_html(t, queue, 10, &text) == TAMSEK_OK);
  CHECK(text && strcmp(text, "Queue is empty") == 0);
  tamsek_free(text);
  text = NULL;
  CHECK(tamsek_archive_queue(t, queue, &n) == TAMSEK_OK && n == 1);
  CHECK(notified == 3);

  /* A failed call: a status, the reason in the last error, nothing told, the
   * out-parameter untouched; the next good call clears the error. */
  n = -7;
  CHECK(tamsek_get_queue_size(t, missing, &n) == TAMSEK_E_FAILED);
  CHECK(n == -7);
  CHECK(strstr(tamsek_last_error(t), "Missing.mdb") != NULL);
  CHECK(tamsek_write_queue_html(t, missing, 5, &text) == TAMSEK_E_FAILED && text == NULL);
  CHECK(notified == 3);
  CHECK(tamsek_write_queue_html(t, queue, 40000, &text) == TAMSEK_E_ARGUMENT);
  CHECK(strstr(tamsek_last_error(t), "Overflow") != NULL);
  CHECK(tamsek_get_queue_size(t, queue, &n) == TAMSEK_OK);
  CHECK(strcmp(tamsek_last_error(t), "") == 0);
  /* Archiving's own failure is its outcome 0, not a failed call. */
  CHECK(tamsek_archive_queue(t, missing, &n) == TAMSEK_OK && n == 0);

  /* MakeReport: Empty is blank, and a failed report is a result. */
  for (i = 0; i < 16; ++i) {
    args[i].kind = TAMSEK_TEXT;
    args[i].text = "x";
  }
  args[0].text = queue;
  args[5].kind = TAMSEK_EMPTY;
  CHECK(tamsek_make_report(t, args, 6, &text) == TAMSEK_OK);
  CHECK(text && strcmp(text, "Report Error: A parameter was left blank in the ASP page!") == 0);
  tamsek_free(text);
  text = NULL;
  args[5].kind = TAMSEK_TEXT;
  args[0].kind = TAMSEK_NULL; /* not blank, but no path: the call gives up */
  CHECK(tamsek_make_report(t, args, 16, &text) == TAMSEK_OK);
  CHECK(text && strcmp(text, "Report Error: Too many simultaneous users.  Please try your report again.") == 0);
  tamsek_free(text);
  text = NULL;
  args[0].kind = TAMSEK_TEXT;
  args[0].text = missing;
  CHECK(tamsek_make_report(t, args, 6, &text) == TAMSEK_OK);
  CHECK(text && strstr(text, "unique sequence number") != NULL);
  tamsek_free(text);
  text = NULL;

  /* No server runs here: a limited wait ends, and its request is withdrawn. */
  args[0].text = queue;
  CHECK(tamsek_make_report_wait(t, args, 6, 0.2, &text) == TAMSEK_OK);
  CHECK(text && strstr(text, "Report Error: The request ") == text);
  CHECK(text && strstr(text, "was withdrawn: its caller gave up after waiting 0.2 seconds") != NULL);
  tamsek_free(text);
  text = NULL;
  /* The same calls with their kinds: a limit that ran out, a queue that is
   * not there, a refusal. */
  n = -1;
  CHECK(tamsek_make_report_outcome(t, args, 6, 0.2, &n, &text) == TAMSEK_OK && n == TAMSEK_WITHDRAWN);
  CHECK(text && strstr(text, "was withdrawn: its caller gave up after waiting 0.2 seconds") != NULL);
  tamsek_free(text);
  text = NULL;
  args[0].text = missing;
  CHECK(tamsek_make_report_outcome(t, args, 6, 0, &n, &text) == TAMSEK_OK && n == TAMSEK_QUEUE_UNAVAILABLE);
  CHECK(text && strstr(text, "unique sequence number") != NULL);
  tamsek_free(text);
  text = NULL;
  args[0].text = queue;
  args[1].kind = TAMSEK_EMPTY;
  CHECK(tamsek_make_report_outcome(t, args, 6, 0, &n, &text) == TAMSEK_OK && n == TAMSEK_REPORT_FAILED);
  CHECK(text && strcmp(text, "Report Error: A parameter was left blank in the ASP page!") == 0);
  tamsek_free(text);
  text = NULL;
  args[1].kind = TAMSEK_TEXT;
  CHECK(tamsek_make_report_outcome(t, args, 6, 0, NULL, &text) == TAMSEK_E_ARGUMENT && text == NULL);
  CHECK(tamsek_make_report_outcome(t, args, 6, -1, &n, &text) == TAMSEK_E_ARGUMENT);
  /* Cancelling: a request complete already keeps its outcome; a number the
   * queue never had is no request to cancel. */
  CHECK(tamsek_cancel_report(t, queue, 1, &n, &text) == TAMSEK_OK && n == TAMSEK_WITHDRAWN);
  CHECK(text && strstr(text, "gave up after waiting 0.2 seconds") != NULL);
  tamsek_free(text);
  text = NULL;
  CHECK(tamsek_cancel_report(t, queue, 12345, &n, &text) == TAMSEK_OK && n == TAMSEK_REPORT_FAILED);
  CHECK(text && strstr(text, "holds no request 12345") != NULL);
  tamsek_free(text);
  text = NULL;
  CHECK(tamsek_cancel_report(t, queue, 1LL << 40, &n, &text) == TAMSEK_E_ARGUMENT);
  CHECK(strcmp(tamsek_outcome_name(TAMSEK_DONE), "done") == 0);
  CHECK(strcmp(tamsek_outcome_name(TAMSEK_QUEUE_UNAVAILABLE), "queue unavailable") == 0);
  CHECK(strcmp(tamsek_outcome_name(42), "") == 0);
  CHECK(tamsek_make_report_wait(t, args, 6, 0, &text) == TAMSEK_E_ARGUMENT && text == NULL);
  CHECK(tamsek_make_report_wait(t, args, 6, -1, &text) == TAMSEK_E_ARGUMENT);
  CHECK(strstr(tamsek_last_error(t), "wait_seconds") != NULL);

  args[3].kind = 9;
  CHECK(tamsek_make_report(t, args, 6, &text) == TAMSEK_E_ARGUMENT && text == NULL);
  CHECK(strstr(tamsek_last_error(t), "argument 4") != NULL);
  CHECK(tamsek_make_report(t, args, 5, &text) == TAMSEK_E_ARGUMENT);
  CHECK(tamsek_make_report(t, args, 17, &text) == TAMSEK_E_ARGUMENT);
  CHECK(tamsek_make_report(t, NULL, 6, &text) == TAMSEK_E_ARGUMENT);
  CHECK(tamsek_get_queue_size(t, NULL, &n) == TAMSEK_E_ARGUMENT);

  /* Without a host nothing is told. */
  CHECK(tamsek_set_host(t, NULL, NULL) == TAMSEK_OK);
  n = notified;
  CHECK(tamsek_archive_queue(t, queue, &i) == TAMSEK_OK && i == 1);
  CHECK(notified == n);

  tamsek_destroy(t);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
