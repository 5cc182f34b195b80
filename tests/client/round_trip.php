<?php
// One round trip through the PHP class:
//   php round_trip.php QUEUE DATABASE MISSING_QUEUE
require getenv('TAMSEK_PHP');

[, $queue, $database, $missing] = $argv;
$told = 0;
$client = new CTamsek(function () use (&$told) { $told++; });
echo $client->MakeReport($queue, $database, 'rptSales', '', '', 'RTF', 'from php'), "\n";
echo $client->MakeReport($queue, $database, 'rptMissing', '', '', 'RTF'), "\n";
echo $client->MakeReport($queue, null, 'rptSales', '', '', 'RTF'), "\n";
echo $client->MakeReport($queue, $database, 'rptSales', TamsekValue::Null, '', 'RTF', 'x', TamsekValue::Null), "\n";
echo $client->GetQueueSize($queue), "\n";
echo $client->WriteQueueHTML($queue, 1), "\n";
echo $client->ArchiveQueue($queue), "\n";
try {
    $client->GetQueueSize($missing);
} catch (TamsekException $e) {
    echo 'failed: ', $e->getMessage(), "\n";
}
echo $told, "\n";
foreach (['Report1.RTF', 'Report2.xlsx', 'Report3.csv', 'notes.txt'] as $name) {
    echo CTamsek::ContentType($name), "\n";
}
