<?php
// The example gateway pages' settings and their one HTTP call. These pages
// need no FFI and no library: they ask `quorlin serve` over HTTP, from any
// machine that reaches it.
//
//   QUORLIN_GATEWAY        the gateway's address (default http://127.0.0.1:8480)
//   QUORLIN_GATEWAY_TOKEN  the bearer token `quorlin token add` printed
//   QUORLIN_DATABASE_NAME  the database's short name in [databases] (default sales)
//   QUORLIN_WAIT_SECONDS   how long a page waits for its report (default 60)

$Gateway = rtrim(getenv('QUORLIN_GATEWAY') ?: 'http://127.0.0.1:8480', '/');
$Token = getenv('QUORLIN_GATEWAY_TOKEN') ?: '';
$DatabaseName = getenv('QUORLIN_DATABASE_NAME') ?: 'sales';
$WaitSeconds = (int)(getenv('QUORLIN_WAIT_SECONDS') ?: 60);
// The visitor's session (strict, HttpOnly and SameSite cookies, a form
// token): the other example's session.php, or a copy beside these pages.
require_once is_file(__DIR__ . '/session.php') ? __DIR__ . '/session.php' : __DIR__ . '/../php/session.php';
$Reports = [
    'rptSales' => ['title' => 'Sales by region and month', 'field' => 'Region',
                   'values' => ['East', 'North', 'South', 'West'], 'query' => 'qrySales'],
    'rptCustomers' => ['title' => 'Customers', 'field' => 'Region',
                       'values' => ['East', 'North', 'South', 'West'], 'query' => 'qryCustomers'],
    'rptCustomerOrders' => ['title' => 'Orders by customer', 'field' => 'Region',
                            'values' => ['East', 'North', 'South', 'West'], 'query' => 'qryCustomers'],
];
// CSV is not the report but the rows of its query ('query' above), all of
// them: the queue applies no filter to raw rows. The gateway names each
// file's type.
$Formats = ['PDF' => 'PDF', 'RTF' => 'Rich Text', 'XLSX' => 'Excel workbook', 'XLS' => 'Excel 97-2003 workbook',
            'HTM' => 'Web page', 'SNP' => 'Snapshot', 'CSV' => 'CSV (the rows, unfiltered)'];

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
}

// A text as an SQLite string literal.
function sqlText(string $value): string
{
    return "'" . str_replace("'", "''", $value) . "'";
}

// The filter of a report for the value chosen, as the gateway's "where"
// takes it: the condition alone, without the word WHERE; null for all rows.
function filterFor(array $report, string $value): ?string
{
    return $value === '' ? null : '[' . $report['field'] . '] = ' . sqlText($value);
}

// A gateway address as the log shows it: download and status keys are
// bearers of a report, so they are left out.
function loggedPath(string $path): string
{
    return preg_replace('~(/v1/files/|[?&]key=)[A-Za-z0-9_%-]*~', '$1(key)', $path);
}

// The status of a call that got no answer: nothing listens, or nothing came
// within the time allowed.
const GATEWAY_UNREACHABLE = 0;
const GATEWAY_TIMED_OUT = -1;

// Opens a request to the gateway: [status, headers, stream]; the stream is
// null, and the status one of the two above, when no answer came.
function gatewayOpen(string $method, string $path, ?array $json, float $seconds): array
{
    global $Gateway, $Token;
    $headers = "Authorization: Bearer $Token\r\nAccept: application/json\r\n";
    $options = ['method' => $method, 'timeout' => $seconds, 'ignore_errors' => true, 'header' => $headers,
                'follow_location' => 0];
    if ($json !== null) {
        $options['header'] .= "Content-Type: application/json\r\n";
        $options['content'] = json_encode($json);
    }
    // The gateway hands out relative addresses unless its base_url is set.
    $url = preg_match('~^https?://~', $path) ? $path : $Gateway . $path;
    $began = microtime(true);
    $stream = @fopen($url, 'rb', false, stream_context_create(['http' => $options]));
    if ($stream === false) {
        error_log('Quorlin gateway: ' . $method . ' ' . loggedPath($path) . ': '
                  . loggedPath(error_get_last()['message'] ?? 'no answer'));
        return [microtime(true) - $began >= $seconds - 0.5 ? GATEWAY_TIMED_OUT : GATEWAY_UNREACHABLE, [], null];
    }
    $status = 0;
    $fields = [];
    foreach (stream_get_meta_data($stream)['wrapper_data'] ?? [] as $line) {
        if (preg_match('~^HTTP/\S+ (\d{3})~', $line, $m)) {
            $status = (int)$m[1];
            $fields = [];
        } elseif (str_contains($line, ':')) {
            [$name, $value] = explode(':', $line, 2);
            $fields[strtolower(trim($name))] = trim($value);
        }
    }
    return [$status, $fields, $stream];
}

// A JSON call: [status, decoded body or null], the status as gatewayOpen's.
function gatewayJson(string $method, string $path, ?array $json, float $seconds): array
{
    [$status, , $stream] = gatewayOpen($method, $path, $json, $seconds);
    if ($stream === null) {
        return [$status, null];
    }
    $body = json_decode((string)stream_get_contents($stream), true);
    fclose($stream);
    if ($status !== 200 || ($body['status'] ?? '') !== 'done') {
        // The whole answer goes to the log; visitors get failureMessage's text.
        error_log('Quorlin gateway: ' . $method . ' ' . loggedPath($path) . ': HTTP ' . $status . ' '
                  . json_encode($body));
    }
    return [$status, is_array($body) ? $body : null];
}

// What a visitor is told when a call did not give a report: by the status
// the gateway answered with (or that it did not) and its body. The
// gateway's texts name no server paths, and only a failed report's own
// reason is passed on; the rest would mean nothing to a visitor.
function failureMessage(int $status, ?array $body, float $waitSeconds): string
{
    $error = (string)($body['error'] ?? '');
    switch (true) {
        case $status === GATEWAY_TIMED_OUT:
            return 'The report service did not answer in time. Please try again later.';
        case $status === GATEWAY_UNREACHABLE:
            return 'The report service cannot be reached just now. Please try again later.';
        case $status === 200 && str_contains($error, 'its caller gave up after waiting'):
            return 'The report server did not answer within ' . $waitSeconds
                 . ' seconds: it may be stopped or very busy. Please try again later.';
        case $status === 503:
            return 'The report queue cannot take requests just now. Please try again later.';
        case $status === 200 && $error !== '':
            return 'The report could not be made: ' . preg_replace('~^Report Error: ~', '', $error);
        case $status === 401:
            return 'This site may not ask the report service for reports: its token is missing or no '
                 . 'longer valid. Please tell the site\'s administrator.';
        case $status === 403:
            return 'This site may not ask for reports from its database. Please tell the site\'s administrator.';
        case $status === 400 || $status === 413:
            return 'The report service did not accept this site\'s request. Please tell the site\'s administrator.';
        default:
            return 'The report service failed to answer (HTTP ' . $status . '). Please try again later.';
    }
}

function page(string $title, string $body, int $status = 200): void
{
    http_response_code($status);
    header('Content-Type: text/html; charset=utf-8');
    echo "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">",
         '<meta name="viewport" content="width=device-width, initial-scale=1">',
         '<title>', h($title), '</title><style>';
    // The stylesheet of the other PHP example; copy it beside this page when
    // the two are installed apart.
    @readfile(is_file(__DIR__ . '/style.css') ? __DIR__ . '/style.css' : __DIR__ . '/../php/style.css');
    echo '</style></head>', "\n<body>\n", '<header><strong>Quorlin reports</strong>',
         '<nav><a href="index.php">Request a report</a></nav></header>', "\n<main>\n<h1>", h($title), "</h1>\n",
         $body, "\n</main>\n</body>\n</html>\n";
}
