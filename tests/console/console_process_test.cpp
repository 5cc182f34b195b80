// Reports as a process: it starts on the offscreen platform when there is
// no display, runs its queue from the program folder, and on SIGTERM or
// SIGINT abandons the report under way, quits the engine and exits 0. A run
// that a locked queue ended resumes by itself, one that a damaged queue file
// ended fails again each time and says so; a request that kills the program
// twice is completed with an error; failed requests are logged; a server
// whose clock is an hour off leaves another's live claim alone.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <fstream>

#include "queuedb/request_starts.h"
#include "server/queue/run_queue.h"
#include "sqlite/sqlite.h"
#include "tests/console/program_folder.h"

using quorlin::testing::ProgramFolder;

namespace {

struct Server {
  ProgramFolder folder;
  QProcess process;
  QString log() const {
    QFile f(QString::fromStdString(folder.file("engine.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  explicit Server(bool withQueue = true) {
    if (withQueue) folder.createQueue();
    folder.writeSettings(folder.settingsHere());
  }
  // Copies the program into the folder, so the folder is its program folder.
  // With `elsewhere` the program runs from where it was built, given the
  // folder as --folder.
  // Each report takes `delayMs`, after waiting until the file `gate` exists
  // when one is named.
  void start(int delayMs, const QString& crashOnReport = {}, bool elsewhere = false, const std::string& gate = {}) {
    QString program = QString::fromStdString(folder.file("Reports"));
    QStringList arguments;
    if (elsewhere) {
      program = REPORTS_STANDIN;
      arguments = {"--folder", QString::fromStdString(folder.path())};
    } else if (!QFile::exists(program)) {
      QVERIFY(QFile::copy(REPORTS_STANDIN, program));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("QUORLIN_FAKE_DELAY_MS", QString::number(delayMs));
    env.insert("QUORLIN_FAKE_LOG", QString::fromStdString(folder.file("engine.log")));
    if (!crashOnReport.isEmpty()) env.insert("QUORLIN_FAKE_CRASH_REPORT", crashOnReport);
    if (!gate.empty()) env.insert("QUORLIN_FAKE_GATE", QString::fromStdString(gate));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    QVERIFY(process.waitForStarted());
  }
  bool complete(int sequence) const {
    auto r = folder.row(sequence);
    return r && r->complete;
  }
  // Everything the program wrote on stderr so far.
  QString errors() { return stderrSoFar += QString::fromLocal8Bit(process.readAllStandardError()); }
  QString stderrSoFar;
  // The starts the server recorded and did not complete, for every row.
  // -1 before the server made its table.
  int startsRecorded() const {
    try {
      quorlin::sqlite::Database db(folder.file("Reportqueue.mdb"));
      auto st = db.prepare("SELECT COALESCE(SUM(Starts), 0) FROM " + std::string(quorlin::queuedb::kStartsTable));
      return st.step() ? static_cast<int>(st.int64(0)) : -1;
    } catch (const quorlin::sqlite::DbError&) {
      return -1;
    }
  }
  QStringList reportFiles() const {
    return QDir(QString::fromStdString(folder.file("reports"))).entryList(QDir::Files);
  }
  void signalAndWait(int sig) {
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), sig), 0);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
  }
};

// The thread-safe library of Debian's faketime, "" when it is missing.
QString libfaketime() {
  for (const QString& dir : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString path = "/usr/lib/" + dir + "/faketime/libfaketimeMT.so.1";
    if (QFile::exists(path)) return path;
  }
  return {};
}

}  // namespace

class ConsoleProcessTest : public QObject {
  Q_OBJECT

 private slots:
  // No display: the program picks offscreen, loads, becomes active and
  // produces a request that waits in its queue; SIGINT ends it.
  void startsWithoutDisplay() {
    Server s;
    const int sequence = s.folder.addRequest("rptTest", "RTF");
    s.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(sequence), 20000);
    s.signalAndWait(SIGINT);
    QVERIFY2(s.log().contains("quit\nexit 0\n"), qPrintable(s.log()));
  }

  // An installed program serves the folder --folder names: its settings,
  // its queue, its lock; a folder that does not exist is refused.
  void servesTheFolderItIsGiven() {
    Server s;
    const int sequence = s.folder.addRequest("rptTest", "RTF");
    s.start(0, {}, true);
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(sequence), 20000);
    QCOMPARE(s.reportFiles(), QStringList{"Report1.RTF"});
    s.signalAndWait(SIGTERM);

    QProcess missing;
    missing.start(REPORTS_STANDIN, {"--folder", QString::fromStdString(s.folder.file("nowhere"))});
    QVERIFY(missing.waitForFinished(20000));
    QCOMPARE(missing.exitCode(), 1);
    QVERIFY(missing.readAllStandardError().contains("--folder needs an existing program folder"));
  }

  // A broken REPORTS.DAT offscreen: nobody could press OK in a message box,
  // so the message goes to stderr and the server goes on with its queue.
  void settingsMessageDoesNotBlockOffscreen() {
    Server s;
    {
      QFile dat(QString::fromStdString(s.folder.file("REPORTS.DAT")));
      QVERIFY(dat.open(QIODevice::WriteOnly));
      // Three of six values: the load fails after the report folder was read.
      dat.write(("200\r\n\"" + s.folder.file("reports") + "\"\r\n1\r\n").c_str());
    }
    const int sequence = s.folder.addRequest("rptTest", "RTF");
    s.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(sequence), 20000);
    s.signalAndWait(SIGTERM);
    QVERIFY(s.errors().contains("Error opening REPORT.DAT file: "));
  }

  // A run that failed (no queue database) says so on stderr; SIGTERM then
  // ends the idle program just the same.
  void sigtermAfterFailedRun() {
    Server s(false);
    s.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(s.errors().contains("Reports: ERROR: "), 20000);
    s.signalAndWait(SIGTERM);
  }

  // A damaged queue file fails the run with an error that names it, on
  // stderr and in the status line, and every retry after retry_seconds
  // says so again; nothing is served from what is left of the file.
  void aDamagedQueueFileFailsEachRunAndSaysSo() {
    Server s;
    std::ofstream(s.folder.file("quorlin.conf")) << "[queue]\nretry_seconds=1\n";
    s.folder.addRequest("rptTest", "RTF");
    const int root = quorlin::testing::tableRootPage(s.folder.file("Reportqueue.mdb"), "tblReportQueue");
    quorlin::testing::damageDatabasePage(s.folder.file("Reportqueue.mdb"), root);
    s.start(0);
    const QString line = "Reports: ERROR: The queue database '" + QString::fromStdString(s.folder.file("Reportqueue.mdb")) +
                         "' is damaged: Page " + QString::number(root) + ": ";
    QString errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += s.errors()).count(line) >= 2, 20000);
    s.signalAndWait(SIGTERM);
    QCOMPARE(s.reportFiles(), QStringList());
  }

  // A second server on the queue file, started under faketime with its
  // clocks an hour ahead, while the first one makes a report that lasts
  // three leases: the first one's renewed claim stays its own, the start is
  // counted once, and the report is made once, by the first server.
  void aServerWithItsClockAheadLeavesALiveClaimAlone() {
    Server s;
    std::ofstream(s.folder.file("quorlin.conf")) << "[queue]\nlease_seconds=2\n";
    const int sequence = s.folder.addRequest("rptTest", "RTF");
    s.start(6000);
    QTRY_VERIFY_WITH_TIMEOUT(s.startsRecorded() == 1, 20000);
    QProcess ahead;
    QProcessEnvironment env = s.process.processEnvironment();
    // libfaketime itself, not its wrapper, so that the signal reaches Reports.
    const QString faketime = libfaketime();
    QVERIFY2(!faketime.isEmpty(), "libfaketime is not installed (Debian package faketime)");
    env.insert("LD_PRELOAD", faketime);
    env.insert("FAKETIME", "+1h");
    ahead.setProcessEnvironment(env);
    ahead.setProcessChannelMode(QProcess::SeparateChannels);
    ahead.start(QString::fromStdString(s.folder.file("Reports")), {});
    QVERIFY(ahead.waitForStarted());
    int mostStarts = 0;
    QTRY_VERIFY_WITH_TIMEOUT((mostStarts = std::max(mostStarts, s.startsRecorded()), s.complete(sequence)), 60000);
    QCOMPARE(mostStarts, 1);
    QCOMPARE(::kill(static_cast<pid_t>(ahead.processId()), SIGTERM), 0);
    QVERIFY(ahead.waitForFinished(30000));
    QCOMPARE(ahead.exitCode(), 0);
    const QString aheadErrors = QString::fromLocal8Bit(ahead.readAllStandardError());
    QVERIFY2(!aheadErrors.contains("ERROR"), qPrintable(aheadErrors));
    s.signalAndWait(SIGTERM);
    QVERIFY(s.folder.row(sequence)->reportFile);
    const QString errors = s.errors();
    QVERIFY2(!errors.contains("lapsed"), qPrintable(errors));
    const QString output = "output " + QString::fromStdString(s.folder.file("reports/Report")) +
                           QString::number(sequence) + ".RTF\n";
    QCOMPARE(s.log().count(output), 1);
  }

  // SIGTERM inside a long report: the report is abandoned at once, no file
  // of it is left, its row and the rows after it wait for the next run, and
  // the program exits 0.
  void sigtermAbandonsTheReportUnderWay() {
    Server s;
    const int first = s.folder.addRequest("rptTest", "RTF");
    const int second = s.folder.addRequest("rptTest", "RTF");
    s.start(3600000);  // a report that would take two hours
    QTRY_VERIFY_WITH_TIMEOUT(s.startsRecorded() == 1, 20000);
    QElapsedTimer clock;
    clock.start();
    s.signalAndWait(SIGTERM);
    // Slack for a loaded machine, and still far from a stop that waits for
    // the report.
    QVERIFY2(clock.elapsed() < 20000, "the stop did not wait for the report's end");
    QVERIFY(!s.complete(first));
    QVERIFY(!s.complete(second));
    QCOMPARE(s.startsRecorded(), 0);  // abandoned on purpose: not counted as a crash
    QCOMPARE(s.reportFiles(), QStringList());
    QVERIFY(s.log().endsWith("quit\nexit 0\n"));
  }

  // A request that kills the program: after two starts without an end it is
  // completed with an error saying so, and the queue goes on.
  void aRequestThatCrashesTwiceIsCompletedWithAnError() {
    Server s;
    const int crash = s.folder.addRequest("rptSales", "RTF");
    const int next = s.folder.addRequest("rptTest", "RTF");
    for (int attempt = 0; attempt < 2; ++attempt) {
      s.start(0, "rptSales");
      QVERIFY(s.process.waitForFinished(20000));
      QCOMPARE(s.process.exitStatus(), QProcess::CrashExit);
      QVERIFY(!s.complete(crash));
    }
    s.start(0, "rptSales");
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(next), 20000);
    auto row = s.folder.row(crash);
    QVERIFY(row && row->complete);
    QCOMPARE(row->errorMessage.value_or(""), std::string(quorlin::queue::kStoppedOnIt));
    QVERIFY(!row->reportFile);
    QVERIFY(s.folder.row(next)->reportFile);
    s.signalAndWait(SIGTERM);
    QCOMPARE(s.log().count("crash\n"), 2);
    QCOMPARE(s.startsRecorded(), 0);
  }

  // Every failed request is logged with its number, report, format,
  // database and error, on one line, whatever became of the run.
  void failedRequestsAreLogged() {
    Server s;
    const int sequence = s.folder.addRequest("rptMissing", "RTF");
    s.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(sequence), 20000);
    s.signalAndWait(SIGTERM);
    const QString head = QString("Reports: request number=%1 outcome=failed report=rptMissing format=RTF ms=")
                             .arg(sequence);
    const QString tail =
        QString(" bytes=0 database=%1 error=\"%2\"\n")
            .arg(QString::fromStdString(s.folder.file("Reportqueuearchive.mdb")))
            .arg(QString::fromStdString(*s.folder.row(sequence)->errorMessage).replace("\"", "\\\""));
    const QString errors = s.errors();
    const QRegularExpression line(QRegularExpression::escape(head) + "[0-9]+" + QRegularExpression::escape(tail));
    QVERIFY2(errors.contains(line), qPrintable(errors));
  }

  // Another program holds the queue's write lock while a report is made
  // (the report waits at a gate until the lock is taken), until the run has
  // ended: the completion fails, the run ends with "ERROR: ", starts again
  // after retry_seconds, writes the completion it kept and serves the next
  // row; the first report is made once.
  void aLockedQueueEndsTheRunAndTheNextRunCatchesUp() {
    Server s;
    std::ofstream(s.folder.file("quorlin.conf")) << "[queue]\nretry_seconds=1\n";
    const int first = s.folder.addRequest("rptTest", "RTF");
    const int second = s.folder.addRequest("rptTest", "RTF");
    const std::string gate = s.folder.file("gate");
    s.start(0, {}, false, gate);
    QTRY_VERIFY_WITH_TIMEOUT(s.startsRecorded() == 1, 20000);
    {
      quorlin::sqlite::Database blocker(s.folder.file("Reportqueue.mdb"));
      quorlin::sqlite::WriteTransaction lock(blocker);
      std::ofstream(gate) << "open";
      QTRY_VERIFY_WITH_TIMEOUT(s.errors().contains("Reports: ERROR: "), 60000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(first) && s.complete(second), 30000);
    s.signalAndWait(SIGTERM);
    QVERIFY(s.folder.row(first)->reportFile);
    QVERIFY(s.folder.row(second)->reportFile);
    const QString errors = s.errors();
    QVERIFY2(errors.contains("Reports: ERROR: ") && errors.contains("locked"), qPrintable(errors));
    const QString output = "output " + QString::fromStdString(s.folder.file("reports/Report")) +
                           QString::number(first) + ".RTF\n";
    QCOMPARE(s.log().count(output), 1);
  }
};

QTEST_GUILESS_MAIN(ConsoleProcessTest)
#include "console_process_test.moc"
