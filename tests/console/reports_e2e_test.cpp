// The Reports program as shipped, over the real report engine: a program
// folder laid out by `quorlin setup`, requests for the test report, files
// checked by pdfinfo and by their first bytes; a stop inside a query that
// never ends, and a kill while a big PDF is written.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <sys/resource.h>

#include <csignal>

#include "tests/console/program_folder.h"

using quorlin::testing::ProgramFolder;

namespace {

// Runs one statement through the sqlite3 shell, an outside reader of the file.
// As a site's program writes the queue: waiting its turn while the server
// writes (a completion, a heartbeat) rather than failing at once.
QString sqlite(const QString& database, const QString& statement) {
  QProcess p;
  p.start("sqlite3", {"-cmd", ".timeout 30000", database, statement});
  p.waitForFinished(30000);
  return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : "failed";
}

// qryTest as `rows` rows of rptTest's fields, made by a recursive query;
// rows 0 never ends.
QString generatedRows(long rows) {
  return QString("DROP VIEW qryTest; CREATE VIEW qryTest AS SELECT x AS ID, 'Customer ' || x AS Name, 'East' AS Region, x * 1.5 AS Amount, "
                 "'2024-01-01' AS OrderDate FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
                 "SELECT x + 1 FROM n%1) SELECT x FROM n)")
      .arg(rows > 0 ? QString(" WHERE x < %1").arg(rows) : QString());
}

// A program folder laid out by the tool, with the PDF printer installed.
struct Site {
  ProgramFolder root;
  QString prog = QString::fromStdString(root.file("prog"));
  QString reports = QString::fromStdString(root.file("reports"));
  QString queue = prog + "/Reportqueue.mdb";
  QString archive = prog + "/Reportqueuearchive.mdb";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QProcess server;

  Site() {
    env.insert("HOME", QString::fromStdString(root.file("home")));  // the printers' stores
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
  }
  bool tool(const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QUORLIN_TOOL, args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
  }
  bool setUp() {
    return tool({"setup", prog, "--report-dir", reports}) && tool({"printer", "install", "Win2PDF"}) &&
           QFile::copy(REPORTS_PROGRAM, prog + "/Reports");
  }
  bool start() {
    server.setProcessEnvironment(env);
    server.start(prog + "/Reports", {});
    return server.waitForStarted();
  }
  // A request for rptTest over qryTest as `view` makes it.
  QString request(int sequence, const QString& format, const QString& view) {
    if (sqlite(archive, view) != "") return "qryTest refused";
    return sqlite(queue, QString("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, "
                                 "QueryText, ReportFormat) VALUES (%1, '%2', 'rptTest', 'qryTest', '', '%3')")
                             .arg(sequence)
                             .arg(archive, format));
  }
  QStringList reportFiles() const { return QDir(reports).entryList(QDir::Files); }
};

}  // namespace

class ReportsEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void producesWithTheEngine() {
    ProgramFolder root;
    const QString prog = QString::fromStdString(root.file("prog"));
    const QString reports = QString::fromStdString(root.file("reports"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(root.file("home")));  // the printers' stores
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    auto quorlin = [&](const QStringList& args) {
      QProcess p;
      p.setProcessEnvironment(env);
      p.start(QUORLIN_TOOL, args);
      return p.waitForFinished(30000) && p.exitCode() == 0;
    };
    QVERIFY(quorlin({"setup", prog, "--report-dir", reports}));
    QVERIFY(quorlin({"printer", "install", "Win2PDF"}));
    QVERIFY(QFile::copy(REPORTS_PROGRAM, prog + "/Reports"));

    const QString queue = prog + "/Reportqueue.mdb";
    const QString archive = prog + "/Reportqueuearchive.mdb";
    QProcess server;
    server.setProcessEnvironment(env);
    server.start(prog + "/Reports", {});
    QVERIFY(server.waitForStarted());
    const QString insert =
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
        "ReportFormat) VALUES (%1, '%2', 'rptTest', 'qryTest', 'Select * from tblTest', '%3')";
    QCOMPARE(sqlite(queue, insert.arg(1).arg(archive, "PDF")), QString());
    QCOMPARE(sqlite(queue, insert.arg(2).arg(archive, "RTF")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(
        sqlite(queue, "SELECT COUNT(*) FROM tblReportQueue WHERE Complete=0"), QString("0\n"),
        30000);
    QCOMPARE(::kill(static_cast<pid_t>(server.processId()), SIGTERM), 0);
    QVERIFY(server.waitForFinished(30000));
    QCOMPARE(server.exitCode(), 0);

    QCOMPARE(sqlite(queue, "SELECT Sequence, ReportFile, ErrorMessage FROM tblReportQueue "
                           "ORDER BY Sequence"),
             QString("1|Report1.PDF|\n2|Report2.RTF|\n"));
    QProcess info;
    info.start("pdfinfo", {reports + "/Report1.PDF"});
    QVERIFY(info.waitForFinished());
    QCOMPARE(info.exitCode(), 0);
    QVERIFY(QString::fromUtf8(info.readAllStandardOutput()).contains("Pages:"));
    QFile rtf(reports + "/Report2.RTF");
    QVERIFY(rtf.open(QIODevice::ReadOnly));
    QVERIFY(rtf.read(5) == "{\\rtf");
  }

  // SIGTERM while the engine runs a query that never ends: the query is
  // interrupted, the program exits 0 at once, no file is left and the row
  // waits for the next run.
  void sigtermInsideANeverEndingQuery() {
    Site site;
    QVERIFY(site.setUp());
    QCOMPARE(site.request(1, "PDF", generatedRows(0)), QString());
    QVERIFY(site.start());
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(site.queue, "SELECT COUNT(*) FROM quorlin_request_starts"), QString("1\n"),
                              30000);
    QTest::qWait(1000);  // well inside the query
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(::kill(static_cast<pid_t>(site.server.processId()), SIGTERM), 0);
    // The query never ends, and without the stop it would run to the default
    // limit of 300 seconds: 30 seconds leave slack for a loaded machine.
    QVERIFY(site.server.waitForFinished(60000));
    QVERIFY2(clock.elapsed() < 30000, "the stop waited for the query");
    QCOMPARE(site.server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(site.server.exitCode(), 0);
    QCOMPARE(sqlite(site.queue, "SELECT Complete FROM tblReportQueue"), QString("0\n"));
    QCOMPARE(site.reportFiles(), QStringList());
  }

  // Killed while a big PDF is written: the next start removes the
  // temporary file, produces the request once more and completes it once.
  // The first server may write no file past 256 KB, so the kernel kills it
  // (SIGXFSZ, uncaught as SIGKILL) a third of the way into the PDF of some
  // 750 KB, however fast the machine writes it.
  void killWhileThePdfIsWrittenThenRestart() {
    Site site;
    QVERIFY(site.setUp());
    QCOMPARE(site.request(1, "PDF", generatedRows(20000)), QString());
    constexpr rlim_t kMostBytes = 256 * 1024;
    site.server.setChildProcessModifier([] {
      const rlimit size{kMostBytes, kMostBytes}, noCore{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &size);
      ::setrlimit(RLIMIT_CORE, &noCore);
    });
    QVERIFY(site.start());
    QVERIFY(site.server.waitForFinished(60000));
    QCOMPARE(site.server.exitStatus(), QProcess::CrashExit);
    const QStringList partial = site.reportFiles().filter(QRegularExpression("^Report1\\.PDF\\.\\w{6}$"));
    QCOMPARE(partial.size(), 1);  // killed inside the PDF, not before it
    QCOMPARE(sqlite(site.queue, "SELECT Complete FROM tblReportQueue"), QString("0\n"));

    site.server.setChildProcessModifier([] {});
    QVERIFY(site.start());
    QTRY_COMPARE_WITH_TIMEOUT(sqlite(site.queue, "SELECT Complete, ReportFile FROM tblReportQueue"),
                              QString("1|Report1.PDF\n"), 120000);
    QCOMPARE(::kill(static_cast<pid_t>(site.server.processId()), SIGTERM), 0);
    QVERIFY(site.server.waitForFinished(30000));
    QCOMPARE(site.reportFiles(), QStringList{"Report1.PDF"});
    QVERIFY(QFileInfo(site.reports + "/Report1.PDF").size() > static_cast<qint64>(kMostBytes));
    QCOMPARE(sqlite(site.queue, "SELECT COUNT(*) FROM quorlin_request_starts"), QString("0\n"));
    QProcess info;
    info.start("pdfinfo", {site.reports + "/Report1.PDF"});
    QVERIFY(info.waitForFinished());
    QCOMPARE(info.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(ReportsEndToEndTest)
#include "reports_e2e_test.moc"
