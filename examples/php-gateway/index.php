<?php
// Asks the gateway for a report chosen from the form and offers the file
// through download.php; the gateway's download address stays in the session.
require __DIR__ . '/gateway.php';

session_start();
$chosen = ['report' => $_POST['report'] ?? 'rptSales', 'value' => $_POST['value'] ?? '',
           'format' => $_POST['format'] ?? 'PDF'];
$message = '';
$status = 200;
if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $report = $Reports[$chosen['report']] ?? null;
    if ($report === null || !isset($Formats[$chosen['format']])
        || ($chosen['value'] !== '' && !in_array($chosen['value'], $report['values'], true))) {
        $status = 400;
        $message = '<p class="message error">Choose the report, the region and the format from the lists.</p>';
    } else {
        session_write_close();  // the wait holds no lock on the visitor's session
        $request = ['report' => $chosen['report'], 'database' => $DatabaseName, 'format' => $chosen['format'],
                    'waitSeconds' => $WaitSeconds];
        if ($chosen['value'] !== '') {
            // The filter in the spelling the queue takes: WHERE, then the condition.
            $request['queries'] = [['name' => '', 'text' => 'WHERE [' . $report['field'] . '] = '
                                                              . sqlText($chosen['value'])]];
        }
        $answer = gatewayJson('POST', '/v1/reports', $request, $WaitSeconds + 10);
        [$code, $body] = $answer ?? [0, null];
        if ($answer === null) {
            $status = 504;
            $message = '<p class="message error">The report service did not answer within ' . h($WaitSeconds)
                     . ' seconds. Please try again later.</p>';
        } elseif ($code === 200 && ($body['status'] ?? '') === 'done' && isset($body['download'])) {
            session_start();
            $_SESSION['quorlin_download'] = ['url' => $body['download'], 'file' => $body['file'] ?? 'report'];
            session_write_close();
            $message = '<p class="message ok">Your report is ready: <a href="download.php">download '
                     . h($report['title']) . ' (' . h($Formats[$chosen['format']]) . ')</a></p>';
        } else {
            // The gateway's texts name no server paths; the log keeps the answer.
            error_log('Quorlin gateway: HTTP ' . $code . ' ' . json_encode($body));
            $status = 502;
            $why = $body['error'] ?? ('the gateway answered HTTP ' . $code);
            if (str_contains($why, 'its caller gave up after waiting')) {
                $why = 'the report server did not answer within ' . $WaitSeconds . ' seconds';
            }
            $message = '<p class="message error">The report could not be made: ' . h($why) . '.</p>';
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
<form method="post" action="index.php">
  <label>Report <select name="report">' . $options(array_map(fn($r) => $r['title'], $Reports), $chosen['report']) . '</select></label>
  <label>Region <select name="value">' . $options(['' => 'All', 'East' => 'East', 'North' => 'North', 'South' => 'South', 'West' => 'West'], $chosen['value']) . '</select></label>
  <label>Format <select name="format">' . $options($Formats, $chosen['format']) . '</select></label>
  <button type="submit">Make the report</button>
</form>
<p class="hint">The page waits up to ' . h($WaitSeconds) . ' seconds for the report.</p>', $status);
