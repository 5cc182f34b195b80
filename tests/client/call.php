<?php
// One call of the PHP class, for the tests: php call.php VERB ARGS...
//   make-report QUEUE DATABASE REPORT QUERYNAME QUERYTEXT FORMAT
//   make-report-outcome (the same; writes KIND|TEXT) | cancel QUEUE SEQUENCE (KIND|TEXT)
//   queue-size QUEUE | queue-html QUEUE N | archive QUEUE | fetch-report QUEUE SEQUENCE DEST (its size)
// Writes the result as the class returns it (no newline added); a failure
// writes "failed: MESSAGE" and exits 1.
require getenv('TAMSEK_PHP');

$verb = $argv[1];
$args = array_slice($argv, 2);
$client = new CTamsek();
try {
    $result = match ($verb) {
        'make-report' => $client->MakeReport(...$args),
        'make-report-outcome' => (function ($r) { return $r->kind->value . '|' . $r->text; })(
            $client->MakeReportOutcome(...$args)),
        'cancel' => (function ($r) { return $r->kind->value . '|' . $r->text; })(
            $client->CancelReport($args[0], (int)$args[1])),
        'queue-size' => $client->GetQueueSize($args[0]),
        'queue-html' => $client->WriteQueueHTML($args[0], (int)$args[1]),
        'archive' => $client->ArchiveQueue($args[0]),
        'fetch-report' => $client->FetchReport($args[0], (int)$args[1], $args[2]),
    };
} catch (TamsekException $e) {
    echo 'failed: ', $e->getMessage();
    exit(1);
}
echo $result;
