// The Reports program as shipped, over the real report engine: a program
// folder laid out by `quorlin setup`, requests for the test report, files
// checked by pdfinfo and by their first bytes.
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>

#include "tests/console/program_folder.h"

using quorlin::testing::ProgramFolder;

namespace {

// Runs one statement through the sqlite3 shell, an outside reader of the file.
QString sqlite(const QString& database, const QString& statement) {
  QProcess p;
  p.start("sqlite3", {database, statement});
  p.waitForFinished(30000);
  return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : "failed";
}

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
};

QTEST_GUILESS_MAIN(ReportsEndToEndTest)
#include "reports_e2e_test.moc"
