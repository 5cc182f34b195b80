<?php
// The queue's status: waiting requests and the newest twenty requests.
require __DIR__ . '/settings.php';

$tamsek = new CTamsek();
try {
    $waiting = $tamsek->GetQueueSize($QueuePath);
    $table = $tamsek->WriteQueueHTML($QueuePath, 20);
} catch (TamsekException $e) {
    http_response_code(500);
    $waiting = null;
    $table = '<p class="error">' . h($e->getMessage()) . '</p>';
}
?><!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Report queue</title></head>
<body>
<h1>Report queue</h1>
<?php if ($waiting !== null): ?>
<p><?= h($waiting) ?> request(s) waiting.</p>
<?php endif; ?>
<?= $table /* WriteQueueHTML escapes every cell */ ?>
<p><a href="index.php">Request a report</a></p>
</body>
</html>
