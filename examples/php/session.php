<?php
// The visitor's session, as both PHP example sites keep it (the gateway's
// pages load this file from beside them, else from ../php/):
//
// - strict: PHP adopts no session id it did not make itself, so an id planted
//   in the visitor's browser (by a page of another port or a sibling host,
//   which may set cookies for this one) starts a new session;
// - the id changes when the session comes to hold a report
//   (quorlinSessionRaise): an id someone learnt before then holds nothing;
// - its cookie is HttpOnly (no script reads it), SameSite=Lax (another site's
//   form does not carry it) and, over HTTPS, Secure;
// - every form carries the session's token, and a POST without it is refused
//   with 403 before anything is read or queued (pages of another origin on
//   the same host are the same site to the browser, which then sends the
//   cookie all the same).

// Opens the visitor's session; the pages close it (session_write_close) as
// soon as they have read or written it, so no wait holds it locked.
function quorlinSessionStart(): void
{
    $https = ($_SERVER['HTTPS'] ?? '') !== '' && strtolower($_SERVER['HTTPS']) !== 'off';
    session_start([
        'use_strict_mode' => true,
        'use_only_cookies' => true,
        'use_trans_sid' => false,
        'cookie_httponly' => true,
        'cookie_samesite' => 'Lax',
        'cookie_secure' => $https,
    ]);
}

// A new id for the open session, the old one forgotten: called when the
// session gains what a visitor must not share (a report to download).
function quorlinSessionRaise(): void
{
    session_regenerate_id(true);
}

// The open session's form token, made with the session.
function csrfToken(): string
{
    if (!is_string($_SESSION['quorlin_csrf'] ?? null)) {
        $_SESSION['quorlin_csrf'] = bin2hex(random_bytes(32));
    }
    return $_SESSION['quorlin_csrf'];
}

// The hidden field every form of the site carries.
function csrfField(): string
{
    return '<input type="hidden" name="csrf" value="' . htmlspecialchars(csrfToken(), ENT_QUOTES, 'UTF-8') . '">';
}

// Whether this POST carries the open session's token (compared in constant time).
function csrfValid(): bool
{
    $sent = $_POST['csrf'] ?? null;
    $kept = $_SESSION['quorlin_csrf'] ?? null;
    return is_string($sent) && is_string($kept) && hash_equals($kept, $sent);
}

// The answer to a POST without the session's token: 403, nothing done.
const CSRF_REFUSED = 'This form was not sent from this site, or it has expired: '
                   . '<a href="index.php">open it again</a> and send it from there.';
