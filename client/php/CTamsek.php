<?php
/*
 * CTamsek: the Quorlin report queue client for PHP pages, over PHP's FFI.
 *
 * A page creates a CTamsek and calls MakeReport, which queues a report
 * request and waits until the queue server has written the file; it returns
 * the file's bare name, or a text beginning with "Report Error: ".
 * GetQueueSize, WriteQueueHTML and ArchiveQueue count, list and archive the
 * requests; their failures are thrown as TamsekException. A QueuePath is
 * the queue file or a postgresql:// URI, passed on as it stands.
 *
 * Arguments of MakeReport have three states, as the blank check needs: PHP's
 * null (an unset variable, a form field that was not sent) or
 * TamsekValue::Empty counts as blank, TamsekValue::Null (the database's
 * Null) does not, and a string is blank only when it is "".
 *
 * The library is found through the TAMSEK_LIBRARY environment variable (a
 * file path), then beside this file, then by the system's loader; the C
 * declarations are read from tamsek.h beside this file or from
 * TAMSEK_HEADER. FFI must be enabled for the SAPI that runs the page: the CLI
 * allows it by default, `php -S` and web servers need ffi.enable=1.
 */

enum TamsekValue
{
    case Empty;
    case Null;
}

class TamsekException extends RuntimeException
{
}

/* What became of a request, as the library names it (enum tamsek_outcome). */
enum TamsekOutcome: string
{
    case Done = 'done';                          // the text is the file's bare name
    case Failed = 'failed';                      // the report failed, or was refused
    case Withdrawn = 'withdrawn';                // its wait limit ran out
    case QueueUnavailable = 'queue unavailable'; // the queue could not be reached or read;
                                                 // a request queued before stays queued
}

/* MakeReportOutcome's answer: the kind, and the text MakeReport returns. */
final class TamsekResult
{
    public function __construct(public readonly TamsekOutcome $kind, public readonly string $text)
    {
    }
}

class CTamsek
{
    private const OK = 0;
    private const KIND_EMPTY = 0;
    private const KIND_NULL = 1;
    private const KIND_TEXT = 2;

    private static ?FFI $ffi = null;
    private $handle;
    private $host;

    /**
     * $setComplete, when given, is called each time a method has done its work.
     * On a PostgreSQL queue the object keeps its connection, idle, between
     * calls there, and closes it when the object is destroyed.
     */
    public function __construct(?callable $setComplete = null)
    {
        $ffi = self::ffi();
        $this->handle = $ffi->tamsek_create();
        if ($this->handle === null) {
            throw new TamsekException('tamsek_create failed: out of memory');
        }
        if ($setComplete !== null) {
            $this->host = function ($context) use ($setComplete) {
                $setComplete();
            };
            $this->check($ffi->tamsek_set_host($this->handle, $this->host, null));
        }
    }

    public function __destruct()
    {
        if ($this->handle !== null) {
            self::ffi()->tamsek_destroy($this->handle);
            $this->handle = null;
        }
    }

    /**
     * Queues a report and waits for its file name or "Report Error: ...".
     * $WaitSeconds (above 0) limits the wait; then the request is withdrawn
     * if still waiting and the result names the request and the limit.
     * Without it the wait ends with the page's max_execution_time, when one
     * is set (the wait sleeps, which PHP's own timer does not count), and
     * otherwise waits for the server without limit.
     */
    public function MakeReport($QueuePath, $DatabasePath, $Reportname, $QueryName, $QueryText,
                               $ReportFormat, $P1 = '', $P2 = '', $P3 = '', $P4 = '', $P5 = '',
                               $P6 = '', $P7 = '', $P8 = '', $P9 = '', $P10 = '',
                               ?float $WaitSeconds = null): string
    {
        $WaitSeconds ??= self::pageTimeLeft();
        $ffi = self::ffi();
        $buffers = [];  // keeps the texts alive until the call returns
        $args = self::arguments([$QueuePath, $DatabasePath, $Reportname, $QueryName, $QueryText, $ReportFormat,
                                 $P1, $P2, $P3, $P4, $P5, $P6, $P7, $P8, $P9, $P10], $buffers);
        $out = $ffi->new('char *');
        $status = $WaitSeconds === null
            ? $ffi->tamsek_make_report($this->handle, $args, 16, FFI::addr($out))
            : $ffi->tamsek_make_report_wait($this->handle, $args, 16, $WaitSeconds, FFI::addr($out));
        $this->check($status);
        return $this->take($out);
    }

    /**
     * MakeReport with the kind of its outcome, so a page tells a queue that is down
     * (TamsekOutcome::QueueUnavailable) from a report that failed (TamsekOutcome::Failed).
     * $WaitSeconds as for MakeReport.
     */
    public function MakeReportOutcome($QueuePath, $DatabasePath, $Reportname, $QueryName, $QueryText,
                                      $ReportFormat, $P1 = '', $P2 = '', $P3 = '', $P4 = '', $P5 = '',
                                      $P6 = '', $P7 = '', $P8 = '', $P9 = '', $P10 = '',
                                      ?float $WaitSeconds = null): TamsekResult
    {
        $WaitSeconds ??= self::pageTimeLeft();
        $ffi = self::ffi();
        $buffers = [];
        $args = self::arguments([$QueuePath, $DatabasePath, $Reportname, $QueryName, $QueryText, $ReportFormat,
                                 $P1, $P2, $P3, $P4, $P5, $P6, $P7, $P8, $P9, $P10], $buffers);
        $out = $ffi->new('char *');
        $kind = $ffi->new('int');
        $this->check($ffi->tamsek_make_report_outcome($this->handle, $args, 16, $WaitSeconds ?? 0.0,
                                                      FFI::addr($kind), FFI::addr($out)));
        $text = $this->take($out);
        return new TamsekResult(TamsekOutcome::from($ffi->tamsek_outcome_name($kind->cdata)), $text);
    }

    /**
     * Cancels request $Sequence: one waiting or under way is withdrawn (TamsekOutcome::Withdrawn;
     * a server working on it stops), one complete already keeps its outcome.
     */
    public function CancelReport(string $QueuePath, int $Sequence): TamsekResult
    {
        $ffi = self::ffi();
        $out = $ffi->new('char *');
        $kind = $ffi->new('int');
        $this->check($ffi->tamsek_cancel_report($this->handle, $QueuePath, $Sequence, FFI::addr($kind),
                                                FFI::addr($out)));
        $text = $this->take($out);
        return new TamsekResult(TamsekOutcome::from($ffi->tamsek_outcome_name($kind->cdata)), $text);
    }

    /** A page's arguments as the C call takes them; $buffers keeps their texts alive. */
    private static function arguments(array $values, array &$buffers)
    {
        $args = self::ffi()->new('tamsek_value[16]');
        foreach ($values as $i => $v) {
            if ($v === null || $v === TamsekValue::Empty) {
                $args[$i]->kind = self::KIND_EMPTY;
            } elseif ($v === TamsekValue::Null) {
                $args[$i]->kind = self::KIND_NULL;
            } else {
                $text = (string)$v;
                $buffer = FFI::new('char[' . (strlen($text) + 1) . ']');
                FFI::memcpy($buffer, $text . "\0", strlen($text) + 1);
                $buffers[] = $buffer;
                $args[$i]->kind = self::KIND_TEXT;
                $args[$i]->text = FFI::cast('const char *', $buffer);
            }
        }
        return $args;
    }

    /** What is left of max_execution_time for this page, at least a second; null without a limit. */
    private static function pageTimeLeft(): ?float
    {
        $limit = (int)ini_get('max_execution_time');
        if ($limit <= 0) {
            return null;
        }
        $started = $_SERVER['REQUEST_TIME_FLOAT'] ?? microtime(true);
        return max(1.0, $limit - (microtime(true) - $started));
    }

    /** The number of requests not yet complete. */
    /**
     * Writes the report file the PostgreSQL queue keeps for request $Sequence
     * ([output] store=queue) to $DestPath; returns its size in bytes. Throws
     * TamsekException when the queue keeps none for it.
     */
    public function FetchReport(string $QueuePath, int $Sequence, string $DestPath): int
    {
        $ffi = self::ffi();
        $size = $ffi->new('long long');
        $this->check($ffi->tamsek_fetch_report($this->handle, $QueuePath, $Sequence, $DestPath,
                                               FFI::addr($size)));
        return $size->cdata;
    }

    public function GetQueueSize(string $QueuePath): int
    {
        $ffi = self::ffi();
        $size = $ffi->new('int');
        $this->check($ffi->tamsek_get_queue_size($this->handle, $QueuePath, FFI::addr($size)));
        return $size->cdata;
    }

    /** The $NumOfRecs newest requests as an HTML table, or "Queue is empty". */
    public function WriteQueueHTML(string $QueuePath, int $NumOfRecs): string
    {
        $ffi = self::ffi();
        $out = $ffi->new('char *');
        $this->check($ffi->tamsek_write_queue_html($this->handle, $QueuePath, $NumOfRecs,
                                                   FFI::addr($out)));
        return $this->take($out);
    }

    /**
     * Moves the completed requests to the archive database: 1 when done, 0 when it gave up;
     * a damaged queue file gives 0 at once.
     */
    public function ArchiveQueue(string $QueuePath): int
    {
        $ffi = self::ffi();
        $outcome = $ffi->new('int');
        $this->check($ffi->tamsek_archive_queue($this->handle, $QueuePath, FFI::addr($outcome)));
        return $outcome->cdata;
    }

    // The media type to send the report file $FileName as (a Content-Type
    // value), by its extension; "application/octet-stream" for others.
    public static function ContentType(string $FileName): string
    {
        return self::ffi()->tamsek_content_type($FileName);
    }

    private function check(int $status): void
    {
        if ($status !== self::OK) {
            throw new TamsekException(self::ffi()->tamsek_last_error($this->handle), $status);
        }
    }

    private function take($out): string
    {
        try {
            return FFI::string($out);
        } finally {
            self::ffi()->tamsek_free($out);
        }
    }

    private static function ffi(): FFI
    {
        if (self::$ffi === null) {
            $header = getenv('TAMSEK_HEADER') ?: __DIR__ . '/tamsek.h';
            if (!is_readable($header)) {
                $header = __DIR__ . '/../tamsek.h';
            }
            $text = file_get_contents($header);
            if ($text === false) {
                throw new TamsekException("cannot read the C declarations in $header");
            }
            // FFI reads declarations, not preprocessor lines.
            $text = preg_replace('/^#ifdef __cplusplus$.*?^#endif$/ms', '', $text);
            $text = preg_replace('/^#.*$/m', '', $text);
            self::$ffi = FFI::cdef($text, self::library());
        }
        return self::$ffi;
    }

    private static function library(): string
    {
        $explicit = getenv('TAMSEK_LIBRARY');
        if ($explicit) {
            return $explicit;
        }
        foreach (['libtamsek.so.1', 'libtamsek.so'] as $name) {
            if (is_file(__DIR__ . '/' . $name)) {
                return __DIR__ . '/' . $name;
            }
        }
        return 'libtamsek.so.1';
    }
}
