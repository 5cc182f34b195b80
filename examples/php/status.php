<?php
// The queue's status: the requests waiting and the newest twenty requests,
// WriteQueueHTML's table inside the page. The table shows every visitor's
// requests and the databases' paths: put this page behind the site's login.
require __DIR__ . '/settings.php';

try {
    $tamsek = new CTamsek();
    $waiting = $tamsek->GetQueueSize($QueuePath);
    $table = $tamsek->WriteQueueHTML($QueuePath, 20);  // every cell is escaped by the library
    page('Report queue', '<p>' . h($waiting) . ' request(s) waiting.</p><div class="queue">' . $table . '</div>');
} catch (Throwable $e) {
    error_log('Quorlin: ' . $e->getMessage());
    page('Report queue', '<p class="message error">The queue cannot be read just now.</p>', 503);
}
