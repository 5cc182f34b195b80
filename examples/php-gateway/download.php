<?php
// Streams the visitor's last report from the gateway; the gateway's token for
// it never leaves the server.
require __DIR__ . '/gateway.php';

session_start();
$download = $_SESSION['quorlin_download'] ?? null;
session_write_close();
if ($download === null) {
    page('No report', '<p class="message error">You have no report to download yet: '
         . '<a href="index.php">request one</a> first.</p>', 404);
    exit;
}
// The gateway hands out relative addresses unless its base_url is set.
$answer = gatewayOpen('GET', $download['url'], null, 60);
if ($answer === null || $answer[0] !== 200) {
    page('Report gone', '<p class="message error">Your report is no longer kept on the server: '
         . '<a href="index.php">request it again</a>.</p>', 410);
    exit;
}
[, $fields, $stream] = $answer;
header('Content-Type: ' . ($fields['content-type'] ?? 'application/octet-stream'));
header('Content-Disposition: attachment; filename="' . basename($download['file']) . '"');
header('Cache-Control: private, no-store');
header('X-Content-Type-Options: nosniff');
fpassthru($stream);
fclose($stream);
