<?php
// Where the example pages find the queue and the client class. Set these in
// the web server's environment (or edit the defaults for your installation).
$QueuePath = getenv('QUORLIN_QUEUE') ?: '/srv/quorlin/Reportqueue.mdb';
$ReportsUrl = getenv('QUORLIN_REPORTS_URL') ?: '/reports/';
// The databases this site offers, separated by ":" (QUORLIN_DATABASES), or the
// one QUORLIN_DATABASE. A visitor chooses among these and can name no other
// file: the server would open whatever path a request carries.
$Databases = array_values(array_filter(explode(':', getenv('QUORLIN_DATABASES')
    ?: (getenv('QUORLIN_DATABASE') ?: '/srv/quorlin/sales.sqlite'))));
require_once getenv('TAMSEK_PHP') ?: __DIR__ . '/../../client/php/CTamsek.php';

function h($text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_HTML5, 'UTF-8');
}
