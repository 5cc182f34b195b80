// Reports as a process: it starts on the offscreen platform when there is
// no display, runs its queue from the program folder, and on SIGTERM or
// SIGINT finishes the pass under way, quits the engine and exits 0.
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>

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
  void start(int delayMs) {
    const QString program = QString::fromStdString(folder.file("Reports"));
    QVERIFY(QFile::copy(REPORTS_STANDIN, program));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("QUORLIN_FAKE_DELAY_MS", QString::number(delayMs));
    env.insert("QUORLIN_FAKE_LOG", QString::fromStdString(folder.file("engine.log")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, {});
    QVERIFY(process.waitForStarted());
  }
  bool complete(int sequence) const {
    auto r = folder.row(sequence);
    return r && r->complete;
  }
  QString errors() { return QString::fromLocal8Bit(process.readAllStandardError()); }
  void signalAndWait(int sig) {
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), sig), 0);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
  }
};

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
    QString errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += s.errors()).contains("Reports: ERROR: "), 20000);
    s.signalAndWait(SIGTERM);
  }

  // SIGTERM while a pass produces its rows: the pass is finished, every row
  // it found is completed, the engine quits, the exit status is 0.
  void sigtermFinishesPass() {
    Server s;
    std::vector<int> sequences;
    for (int i = 0; i < 5; ++i) sequences.push_back(s.folder.addRequest("rptTest", "RTF"));
    s.start(300);
    QTRY_VERIFY_WITH_TIMEOUT(s.complete(sequences.front()), 20000);
    QVERIFY(!s.complete(sequences.back()));
    s.signalAndWait(SIGTERM);
    for (int sequence : sequences) {
      auto row = s.folder.row(sequence);
      QVERIFY(row && row->complete);
      QVERIFY(row->reportFile || row->errorMessage);
    }
    QCOMPARE(s.log().count("quit\n"), 1);
    QVERIFY(s.log().endsWith("quit\nexit 0\n"));
  }
};

QTEST_GUILESS_MAIN(ConsoleProcessTest)
#include "console_process_test.moc"
