<?php
// Where the example pages find the queue and the client class. Set these in
// the web server's environment (or edit the defaults for your installation).
$QueuePath = getenv('QUORLIN_QUEUE') ?: '/srv/quorlin/Reportqueue.mdb';
$ReportsUrl = getenv('QUORLIN_REPORTS_URL') ?: '/reports/';
$DefaultDatabase = getenv('QUORLIN_DATABASE') ?: '/srv/quorlin/sales.sqlite';
require_once getenv('TAMSEK_PHP') ?: __DIR__ . '/../../client/php/CTamsek.php';

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
}
