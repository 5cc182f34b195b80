// config/config.h: quorlin.conf, the server's own settings beside REPORTS.DAT.
//
// REPORTS.DAT keeps its six described lines byte for byte; every setting the
// server gained since lives in this optional INI file in the program folder,
// one section per concern. A missing file or key means the documented
// default, which is the described behaviour unless the README says
// otherwise. Every key is documented in the README's "quorlin.conf" table.
//
// Threads: loadConfig may be called from any thread; a Config is a plain
// value. Locale: numbers are read in one fixed convention (decimal.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export/csv_formulas.h"
#include "engine/limits/limits.h"

namespace quorlin::config {

inline constexpr std::string_view kConfigFileName = "quorlin.conf";

// [limits]: what one request may cost before it is stopped and completed
// with an error naming the limit. 0 means no limit.
struct Limits {
  int seconds = 300;     // wall time of one request, its SQL included
  int pages = 50000;     // pages of one report
  int memoryMb = 1024;   // memory one report may hold
  int outputMb = 1024;   // MB one report file (and each file its writer keeps for it) may reach
  // Not a limit: the rows one report keeps in memory before they go to
  // temporary files; the engine's own default.
  int rowMemoryMb = engine::limits::Limits{}.rowMemoryMb;
};

// [queue]: how the server treats its queue.
struct QueueOptions {
  int retrySeconds = 10;  // pause before a run that ended on a queue failure starts again; 0: never
  // How long a server's claim on a request lasts unless renewed; a server
  // that dies mid-report loses its requests to the others after this long.
  int leaseSeconds = 30;
  // The queue: a SQLite file (relative to the program folder) or a
  // postgresql:// URI; empty for the program folder's Reportqueue.mdb.
  std::string url;
  // Whether waits end early when the queue changes; off leaves the plain
  // 400 ms pass (and the caller's poll), for comparison.
  bool wakeUps = true;
};

// [output]: the report files the server writes.
enum class OutputNames {
  Recycle,  // Report{N mod MaxReports}.EXT, as the queue has always named them
  Unique,   // Report{N}-{random}.EXT, never reused
};
// Where report files are kept: the report folder alone, or also the
// queue's database (queuedb/report_objects.h), for servers and gateways on
// several machines without a shared folder; a PostgreSQL queue only.
enum class OutputStore { Folder, Queue };
struct OutputOptions {
  OutputStore store = OutputStore::Folder;
  int keepHours = 0;  // report files older than this are removed; 0: none are
  OutputNames names = OutputNames::Recycle;
  // csv_formulas: neutralise (the default) or keep the texts of a CSV that a
  // spreadsheet would run as formulas.
  exporting::CsvFormulas csvFormulas = exporting::CsvFormulas::Neutralise;
  // locale: the ICU locale reports without a "locale" of their own print
  // in (engine/report/locale.h); "" for the built-in one.
  std::string locale;
  // pdf_a: PDFs written as PDF/A-2b unless their report says (its "pdfA").
  bool pdfA = false;
};

// [http]: the HTTP gateway, quorlin serve.
struct HttpOptions {
  std::string listen = "127.0.0.1:8480";  // address:port
  int maxBodyKb = 256;                    // the largest request body
  std::string baseUrl;                    // put before the URLs handed out; "" for relative URLs
  int waitSeconds = 60;                   // a request's wait when it names none, and the longest
  int threads = 16;                       // threads that answer requests (a waiting request holds none)
  int headerSeconds = 10;                 // a request's headers must arrive within this
  int bodySeconds = 30;                   // its body within this once its headers are in
  int idleSeconds = 5;                    // a connection silent this long (kept alive, or stalled) is closed
  int maxConnections = 4096;              // connections held at once
  int maxConnectionsPerAddress = 256;     // of them from one client address; 0: no cap
  // Days the gateway keeps its record of a completed request (and the file
  // it names) when [output] keep_hours is 0; with keep_hours set, the
  // record goes with its file at that age. 0: kept for ever.
  int keepDays = 30;
  // cors_origins: the origins (scheme://host[:port]) whose pages may call
  // the gateway from a browser; none by default.
  std::vector<std::string> corsOrigins;
  // Hosts a request's callbackUrl may name: "host" exactly (which may then
  // be on this machine or a private network), "*.example.com" for any
  // name under it, or "*" for any host (whose addresses must then all be
  // public). Empty: no
  // request may ask for a callback.
  std::vector<std::string> callbackHosts;
  // The first pause before a refused callback is tried again, doubled at
  // each try after it (1 s, 2 s, 4 s ... in about an hour at the default).
  int callbackRetryMs = 1000;
};

// [archive]: what `quorlin archive` keeps.
struct ArchiveOptions {
  int keepDays = 0;  // archived requests older than this many days are removed; 0: none are
};

// What a client of the gateway may do, each right including those before it:
//   request: queue the stored reports with values (P1..P10), read its own
//            requests, their files and the catalog;
//   author:  also send SQL of its own (a query's text, a where condition);
//   admin:   also see every request of the queue in listings and status.
// A [tokens] line that names no right keeps the meaning such lines always
// had: author, or admin when it ends in the word admin.
enum class Right { Request = 0, Author = 1, Admin = 2 };
inline constexpr std::string_view kRightNames[] = {"request", "author", "admin"};
std::string_view rightName(Right r);

// One client of the gateway, from [tokens]: NAME=sha256:HEX databases [right].
struct HttpClient {
  std::string name;
  std::string tokenSha256;             // lower-case hex SHA-256 of its bearer token
  std::vector<std::string> databases;  // short names of [databases]; "*" for every one
  Right right = Right::Author;
  // Sees every request of the queue in the gateway's listings and status;
  // any other client sees only the requests it queued itself.
  bool admin() const { return right >= Right::Admin; }
  bool may(Right r) const { return right >= r; }
  // Whether its line named the right, or left it to the default.
  bool rightNamed = false;
};

// The word after a client's databases that makes it an administrator:
// "ops=sha256:HEX * admin".
inline constexpr std::string_view kAdminFlag = kRightNames[2];

struct Config {
  Limits limits;
  QueueOptions queue;
  OutputOptions output;
  HttpOptions http;
  ArchiveOptions archive;
  // [databases]: short name -> requester database, for the gateway's callers.
  std::map<std::string, std::string> databases;
  std::vector<HttpClient> clients;  // [tokens], by name
  // [callback_secrets]: client name -> the secret its callbacks are signed
  // with (hex). Kept in the clear: a signature needs the secret itself.
  std::map<std::string, std::string> callbackSecrets;
  // One line per value that could not be used (it keeps its default), each
  // naming the file, the key and the text found, and per section or key
  // that nothing reads ("PATH line 3: unknown key 'uri' in [queue]; did you
  // mean 'url'?"). Empty when all was well.
  std::vector<std::string> problems;
  // Set when one of those names is in [queue] or is closest to a name of
  // it ([Queue], url= outside any section): the queue the file was meant to
  // name may not be the one it names, so a program that serves or reads the
  // queue must not start on it (startRefusal, kExitSettings). The other
  // mistakes leave a documented default in force and are warnings.
  bool mustNotStart = false;
};

// The exit status of a program that mustNotStart stopped: EX_CONFIG, which
// systemd shows as "status=78/CONFIG" and the units do not restart after.
inline constexpr int kExitSettings = 78;

// The line a program prints after `problems` when mustNotStart stops it.
std::string startRefusal(const std::string& programFolder);

// Reads programFolder + "/quorlin.conf". Never throws: a missing file gives
// the defaults, an unreadable one or a bad value gives the defaults for what
// it could not read, with a line in `problems`. The program folder is
// writable by the group it shares with the web server, so a member could
// put a file of its own in the settings' place: a file (or link) owned by
// any user but root and this process's own is not read (the defaults, with
// a problem naming its owner). Every key the reader takes is a known one: a
// key read only now and then would be told as unknown the other times.
Config loadConfig(const std::string& programFolder);

}  // namespace quorlin::config
