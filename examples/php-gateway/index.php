<?php
// Asks the gateway for a report chosen from the form and offers the file
// through download.php; the gateway's download address stays in the session.
require __DIR__ . '/gateway.php';

quorlinSessionStart();
$csrfField = csrfField();
$chosen = ['report' => (string)($_POST['report'] ?? 'rptSales'), 'value' => (string)($_POST['value'] ?? ''),
           'format' => (string)($_POST['format'] ?? 'PDF')];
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
    if ($report === null) {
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
        session_write_close();  // the wait holds no lock on the visitor's session
        $request = ['report' => $chosen['report'], 'database' => $DatabaseName, 'format' => $chosen['format'],
                    'waitSeconds' => $WaitSeconds];
        if ($chosen['format'] === 'CSV') {
            $request['queries'] = [['name' => $report['query']]];
        }
        $filter = filterFor($report, $chosen['value']);
        if ($filter !== null) {
            $request['where'] = $filter;
        }
        // The gateway answers within its wait limit; the margin covers the trip.
        [$code, $body] = gatewayJson('POST', '/v1/reports', $request, $WaitSeconds + 10);
        if ($code === 200 && ($body['status'] ?? '') === 'done' && isset($body['download'])) {
            // The download address is a bearer of the file: it stays in this
            // visitor's session and never reaches the browser.
            quorlinSessionStart();
            quorlinSessionRaise();  // the session now holds a report: an id known before is worth nothing
            $_SESSION['quorlin_download'] = ['url' => $body['download'], 'file' => basename($body['file'] ?? 'report')];
            session_write_close();
            $message = '<p class="message ok">Your report is ready: <a href="download.php">download '
                     . h($report['title']) . ' (' . h($Formats[$chosen['format']]) . ')</a></p>';
        } else {
            $status = $code === GATEWAY_UNREACHABLE || $code === GATEWAY_TIMED_OUT || $code >= 500 ? 503 : 502;
            $message = '<p class="message error">' . h(failureMessage($code, $body, $WaitSeconds)) . '</p>';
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
page('Request a report', $message . '
<form method="post" action="index.php">' . $csrfField . '
  <label>Report <select name="report">' . $options(array_map(fn($r) => $r['title'], $Reports), $chosen['report']) . '</select></label>
  <label>Region <select name="value">' . $options(['' => 'All', 'East' => 'East', 'North' => 'North', 'South' => 'South', 'West' => 'West'], $chosen['value']) . '</select></label>
  <label>Format <select name="format">' . $options($Formats, $chosen['format']) . '</select></label>
  <button type="submit">Make the report</button>
</form>
<p class="hint">The page waits up to ' . h($WaitSeconds) . ' seconds for the report.</p>', $status);
