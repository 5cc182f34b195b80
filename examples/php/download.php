<?php
// Sends the report this visitor asked for last: the name comes from the
// visitor's session, never from the address, so nobody fetches another's.
require __DIR__ . '/settings.php';

quorlinSessionStart();
$report = $_SESSION['quorlin_report'] ?? null;
session_write_close();
if ($report === null) {
    page('No report', '<p class="message error">You have no report to download yet: '
         . '<a href="index.php">request one</a> first.</p>', 404);
    exit;
}
$path = $ReportDir . '/' . basename($report['file']);
clearstatcache();
$handle = @fopen($path, 'rb');
$stat = $handle ? fstat($handle) : false;
if ($stat === false || $stat['ino'] !== $report['inode'] || $stat['mtime'] !== $report['mtime']
    || $stat['size'] !== $report['size']) {
    // Gone, or replaced by a later request's report under the same name.
    page('Report gone', '<p class="message error">Your report is no longer kept on the server: '
         . '<a href="index.php">request it again</a>.</p>', 410);
    exit;
}
header('Content-Type: ' . CTamsek::ContentType($report['file']));
header('Content-Length: ' . $stat['size']);
header('Content-Disposition: attachment; filename="' . $report['file'] . '"');
header('Cache-Control: private, no-store');
header('X-Content-Type-Options: nosniff');
fpassthru($handle);
fclose($handle);
