<?php
// Streams the visitor's last report from the gateway; the gateway's token for
// it never leaves the server.
require __DIR__ . '/gateway.php';

quorlinSessionStart();
$download = $_SESSION['quorlin_download'] ?? null;
session_write_close();
if ($download === null) {
    page('No report', '<p class="message error">You have no report to download yet: '
         . '<a href="index.php">request one</a> first.</p>', 404);
    exit;
}
[$code, $fields, $stream] = gatewayOpen('GET', $download['url'], null, 60);
if ($code !== 200) {
    if ($stream !== null) {
        error_log('Quorlin gateway: GET ' . loggedPath($download['url']) . ': HTTP ' . $code . ' '
                  . stream_get_contents($stream));
        fclose($stream);
    }
    [$status, $text] = match (true) {
        // Removed by [output] keep_hours, or its name now holds another
        // request's report: the gateway will not pass that off as this one.
        $code === 404 || $code === 410 => [410, 'Your report is no longer kept on the server: '
                                                 . '<a href="index.php">request it again</a>.'],
        $code === 409 => [409, 'Your report is not ready yet: <a href="download.php">try again</a> in a moment.'],
        default => [503, h(failureMessage($code, null, $WaitSeconds))],
    };
    page('No report', '<p class="message error">' . $text . '</p>', $status);
    exit;
}
header('Content-Type: ' . ($fields['content-type'] ?? 'application/octet-stream'));
if (isset($fields['content-length'])) {
    header('Content-Length: ' . (int)$fields['content-length']);
}
header('Content-Disposition: attachment; filename="' . $download['file'] . '"');
header('Cache-Control: private, no-store');
header('X-Content-Type-Options: nosniff');
header('Content-Security-Policy: sandbox');
fpassthru($stream);
fclose($stream);
