<?php
// Queues a report from the form, waits for the queue server, links the file.
require __DIR__ . '/settings.php';

$formats = ['PDF' => 'PDF', 'RTF' => 'Rich Text', 'XLS' => 'Excel', 'HTM' => 'HTML',
            'SNP' => 'Snapshot', 'RAW' => 'Raw rows (Excel)'];
$database = $_REQUEST['database'] ?? $Databases[0];
$report = $_REQUEST['report'] ?? '';
$queryName = $_REQUEST['queryname'] ?? '';
$queryText = $_REQUEST['querytext'] ?? '';
$format = $_REQUEST['format'] ?? 'PDF';

$outcome = null;
if (isset($_REQUEST['database']) && !in_array($_REQUEST['database'], $Databases, true)) {
    $outcome = '<p class="error">This site offers no database ' . h($_REQUEST['database']) . '.</p>';
} elseif (isset($_REQUEST['report'])) {
    $tamsek = new CTamsek();
    // Fields the form did not send are null, which counts as left blank.
    $result = $tamsek->MakeReport($QueuePath, $_REQUEST['database'] ?? null, $_REQUEST['report'],
                                  $queryName, $queryText, $_REQUEST['format'] ?? null);
    if (str_starts_with($result, 'Report Error: ')) {
        $outcome = '<p class="error">' . h($result) . '</p>';
    } else {
        $outcome = '<p>Your report is ready: <a href="' . h($ReportsUrl . rawurlencode($result)) . '">'
                 . h($result) . '</a></p>';
    }
}
?><!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Request a report</title></head>
<body>
<h1>Request a report</h1>
<?= $outcome ?? '' ?>
<form method="post" action="index.php">
  <p><label>Database <select name="database">
<?php foreach ($Databases as $path): ?>
    <option value="<?= h($path) ?>"<?= $path === $database ? ' selected' : '' ?>><?= h(basename($path)) ?></option>
<?php endforeach; ?>
  </select></label></p>
  <p><label>Report <input name="report" value="<?= h($report) ?>"></label></p>
  <p><label>Query name <input name="queryname" value="<?= h($queryName) ?>"></label></p>
  <p><label>Query text <input name="querytext" size="60" value="<?= h($queryText) ?>"></label></p>
  <p><label>Format <select name="format">
<?php foreach ($formats as $code => $label): ?>
    <option value="<?= h($code) ?>"<?= $code === $format ? ' selected' : '' ?>><?= h($label) ?></option>
<?php endforeach; ?>
  </select></label></p>
  <p><button type="submit">Make the report</button> (the page waits until it is ready)</p>
</form>
<p><a href="status.php">Queue status</a></p>
</body>
</html>
