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
$Reports = [
    'rptSales' => ['title' => 'Sales by region and month', 'field' => 'Region',
                   'values' => ['East', 'North', 'South', 'West']],
    'rptCustomers' => ['title' => 'Customers', 'field' => 'Region',
                       'values' => ['East', 'North', 'South', 'West']],
];
$Formats = ['PDF' => 'PDF', 'RTF' => 'Rich Text', 'XLS' => 'Excel workbook', 'HTM' => 'Web page',
            'SNP' => 'Snapshot'];

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
}

function sqlText(string $value): string
{
    return "'" . str_replace("'", "''", $value) . "'";
}

// Opens a request to the gateway: [status, headers, stream], or null when the
// gateway cannot be reached within $seconds.
function gatewayOpen(string $method, string $path, ?array $json, float $seconds): ?array
{
    global $Gateway, $Token;
    $headers = "Authorization: Bearer $Token\r\nAccept: application/json\r\n";
    $options = ['method' => $method, 'timeout' => $seconds, 'ignore_errors' => true, 'header' => $headers];
    if ($json !== null) {
        $options['header'] .= "Content-Type: application/json\r\n";
        $options['content'] = json_encode($json);
    }
    $url = preg_match('~^https?://~', $path) ? $path : $Gateway . $path;
    $stream = @fopen($url, 'rb', false, stream_context_create(['http' => $options]));
    if ($stream === false) {
        return null;
    }
    $meta = stream_get_meta_data($stream)['wrapper_data'] ?? [];
    $status = 0;
    $fields = [];
    foreach ($meta as $line) {
        if (preg_match('~^HTTP/\S+ (\d{3})~', $line, $m)) {
            $status = (int)$m[1];  // the last status line, after any redirect
            $fields = [];
        } elseif (str_contains($line, ':')) {
            [$name, $value] = explode(':', $line, 2);
            $fields[strtolower(trim($name))] = trim($value);
        }
    }
    return [$status, $fields, $stream];
}

// A JSON call: [status, decoded body], or null when the gateway is unreachable.
function gatewayJson(string $method, string $path, ?array $json, float $seconds): ?array
{
    $answer = gatewayOpen($method, $path, $json, $seconds);
    if ($answer === null) {
        return null;
    }
    [$status, , $stream] = $answer;
    $body = stream_get_contents($stream);
    fclose($stream);
    return [$status, json_decode((string)$body, true)];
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
