<?php
// What the example pages offer and where they find the queue. Set the
// QUORLIN_* variables in the web server's environment, or edit the defaults.
//
// Visitors choose among fixed values only: a database by its short name, a
// report and a filter from the lists below. Their text never becomes a path,
// a query or SQL; the one value put into SQL, the filter's, comes from the
// list and is quoted by the page all the same.

// The queue: its file, or a postgresql:// URI.
$QueuePath = getenv('QUORLIN_QUEUE') ?: '/var/lib/quorlin/Reportqueue.mdb';
// A queue on PostgreSQL lies in no folder: the report folder and the database
// then default to those of the installed program folder.
$ProgramFolder = preg_match('#^postgres(ql)?://#', $QueuePath) ? '/var/lib/quorlin' : dirname($QueuePath);
// The report folder (REPORTS.DAT's second line). It need not be served by the
// web server: download.php hands each file to the visitor who asked for it.
$ReportDir = getenv('QUORLIN_REPORT_DIR') ?: $ProgramFolder . '/reports';
// How long a page waits for the queue server before it gives up.
$WaitSeconds = (float)(getenv('QUORLIN_WAIT_SECONDS') ?: 60);
// The databases offered, as paths separated by ":" (QUORLIN_DATABASES) or the
// one QUORLIN_DATABASE; visitors see and send only their short names.
$Databases = [];
foreach (array_filter(explode(':', getenv('QUORLIN_DATABASES')
        ?: (getenv('QUORLIN_DATABASE') ?: $ProgramFolder . '/sales.sqlite'))) as $path) {
    $Databases[pathinfo($path, PATHINFO_FILENAME)] = $path;
}
// The reports of the sample database, the one filter each offers and the
// saved query its rows come from (the rows a CSV file holds).
$Reports = [
    'rptSales' => ['title' => 'Sales by region and month', 'field' => 'Region',
                   'values' => ['East', 'North', 'South', 'West'], 'query' => 'qrySales'],
    'rptCustomers' => ['title' => 'Customers', 'field' => 'Region',
                       'values' => ['East', 'North', 'South', 'West'], 'query' => 'qryCustomers'],
    'rptCustomerOrders' => ['title' => 'Orders by customer', 'field' => 'Region',
                            'values' => ['East', 'North', 'South', 'West'], 'query' => 'qryCustomers'],
];
// The format codes of the queue offered. CSV is not the report but the rows
// of its query, all of them: the queue applies no filter to raw rows. The
// type each file is sent as comes from the client library (ContentType).
$Formats = [
    'PDF' => 'PDF',
    'RTF' => 'Rich Text',
    'XLSX' => 'Excel workbook',
    'XLS' => 'Excel 97-2003 workbook',
    'HTM' => 'Web page',
    'SNP' => 'Snapshot',
    'CSV' => 'CSV (the rows, unfiltered)',
];

// The client class: TAMSEK_PHP, else the source tree's, else the installed one
// on PHP's include_path (/usr/share/php/Quorlin).
$client = getenv('TAMSEK_PHP') ?: __DIR__ . '/../../client/php/CTamsek.php';
require_once is_file($client) ? $client : 'Quorlin/CTamsek.php';
// The visitor's session: strict, HttpOnly and SameSite cookies, a form token.
require_once __DIR__ . '/session.php';

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
}

// A text as an SQLite string literal.
function sqlText(string $value): string
{
    return "'" . str_replace("'", "''", $value) . "'";
}

// The filter of a report for the value chosen ("" for all rows), in the one
// spelling the queue takes from a page: the word WHERE, then the condition.
function filterFor(array $report, string $value): string
{
    return $value === '' ? '' : 'WHERE [' . $report['field'] . '] = ' . sqlText($value);
}

// A failure text as a visitor may see it: no file paths of this server.
function withoutPaths(string $text): string
{
    return preg_replace('~(?<![\w.])/[^\s\'"]*~', '(path withheld)', $text);
}

// What a visitor is told for MakeReport's "Report Error: ..." text; the
// whole text goes to the web server's log.
function failureMessage(string $result, float $waitSeconds): string
{
    error_log('Quorlin: ' . $result);
    if (str_contains($result, 'its caller gave up after waiting')) {
        return 'The report server did not answer within ' . $waitSeconds
             . ' seconds: it may be stopped or very busy. Please try again later.';
    }
    if (str_starts_with($result, 'Report Error: Could not add record to queue')) {
        return 'The report queue cannot take requests just now. Please try again later.';
    }
    return 'The report could not be made: ' . withoutPaths(substr($result, strlen('Report Error: ')));
}

// The page around a body, with the stylesheet and the navigation.
function page(string $title, string $body, int $status = 200): void
{
    http_response_code($status);
    header('Content-Type: text/html; charset=utf-8');
    echo "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">",
         '<meta name="viewport" content="width=device-width, initial-scale=1">',
         '<title>', h($title), '</title><link rel="stylesheet" href="style.css"></head>', "\n<body>\n",
         '<header><strong>Quorlin reports</strong><nav><a href="index.php">Request a report</a>',
         '<a href="status.php">Queue status</a></nav></header>', "\n<main>\n<h1>", h($title), "</h1>\n",
         $body, "\n</main>\n</body>\n</html>\n";
}
