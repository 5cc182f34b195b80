<?php
// Queues a report chosen from the form, waits for the queue server within
// the wait limit, and offers the file through download.php to this visitor.
require __DIR__ . '/settings.php';

quorlinSessionStart();
$csrfField = csrfField();
$chosen = [
    'database' => $_POST['database'] ?? array_key_first($Databases),
    'report' => $_POST['report'] ?? array_key_first($Reports),
    'value' => $_POST['value'] ?? '',
    'format' => $_POST['format'] ?? 'PDF',
];
$message = '';
$status = 200;
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    if (!csrfValid()) {
        // Another site's page posted the form, or the session is gone:
        // nothing is queued.
        session_write_close();
        page('Request refused', '<p class="message error">' . CSRF_REFUSED . '</p>', 403);
        exit;
    }
    // Every field must be one of the values the form offered; other fields
    // (a query name, SQL) are not read at all.
    $report = $Reports[$chosen['report']] ?? null;
    if (!isset($Databases[$chosen['database']])) {
        $problem = 'Choose a database from the list.';
    } elseif ($report === null) {
        $problem = 'Choose a report from the list.';
    } elseif ($chosen['value'] !== '' && !in_array($chosen['value'], $report['values'], true)) {
        $problem = 'Choose a ' . strtolower($report['field']) . ' from the list.';
    } elseif (!isset($Formats[$chosen['format']])) {
        $problem = 'Choose a format from the list.';
    } elseif ($chosen['format'] === 'CSV' && $chosen['value'] !== '') {
        $problem = 'A CSV file holds every row of the report\'s query: choose All, or another format.';
    }
    if (isset($problem)) {
        $status = 400;
        $message = '<p class="message error">' . h($problem) . '</p>';
    } else {
        // The wait holds no lock on the session: this visitor's other pages
        // go on while the report is made.
        session_write_close();
        try {
            $result = (new CTamsek())->MakeReport($QueuePath, $Databases[$chosen['database']],
                $chosen['report'], $chosen['format'] === 'CSV' ? $report['query'] : '',
                filterFor($report, $chosen['value']), $chosen['format'],
                WaitSeconds: $WaitSeconds);
        } catch (Throwable $e) {
            // The library or FFI is missing: the site is not set up.
            error_log('Quorlin: ' . $e->getMessage());
            $result = null;
        }
        if ($result === null) {
            $status = 503;
            $message = '<p class="message error">The report service is not set up on this web server.</p>';
        } elseif (str_starts_with($result, 'Report Error: ')) {
            $status = 502;
            $message = '<p class="message error">' . h(failureMessage($result, $WaitSeconds)) . '</p>';
        } else {
            // The name is kept for this visitor alone, with what the file was
            // like when it was handed over: a later request whose file takes
            // the same name is never passed off as this one.
            $path = $ReportDir . '/' . basename($result);
            clearstatcache();
            quorlinSessionStart();
            quorlinSessionRaise();  // the session now holds a report: an id known before is worth nothing
            $_SESSION['quorlin_report'] = ['file' => basename($result), 'format' => $chosen['format'],
                'title' => $report['title'], 'inode' => @fileinode($path), 'mtime' => @filemtime($path),
                'size' => @filesize($path)];
            session_write_close();
            $message = '<p class="message ok">Your report is ready: <a href="download.php">download '
                     . h($report['title']) . ' (' . h($Formats[$chosen['format']]) . ')</a></p>';
        }
    }
}

$options = function (array $labels, string $selected): string {
    $out = '';
    foreach ($labels as $value => $label) {
        $out .= '<option value="' . h($value) . '"' . ((string)$value === $selected ? ' selected' : '') . '>'
              . h($label) . '</option>';
    }
    return $out;
};
$values = ['' => 'All'];
foreach (array_unique(array_merge(...array_column($Reports, 'values'))) as $v) {
    $values[$v] = $v;
}
page('Request a report', $message . '
<form method="post" action="index.php">' . $csrfField . '
  <label>Database <select name="database">' . $options(array_combine(array_keys($Databases), array_keys($Databases)), $chosen['database']) . '</select></label>
  <label>Report <select name="report">' . $options(array_map(fn($r) => $r['title'], $Reports), $chosen['report']) . '</select></label>
  <label>Region <select name="value">' . $options($values, $chosen['value']) . '</select></label>
  <label>Format <select name="format">' . $options($Formats, $chosen['format']) . '</select></label>
  <button type="submit">Make the report</button>
</form>
<p class="hint">The page waits up to ' . h($WaitSeconds) . ' seconds for the report.</p>', $status);
