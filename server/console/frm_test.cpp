/*
 * Lets the operator pick a report format and then follows that one test to its end in the same
 * dialog. Creating the report leaves the format's code in queue::PendingTestFormat and ends the
 * modal exec(); frmMain::openTest then shows the dialog again and passes on the queue's news. Each
 * stage is one sentence handed to showCourse, which lays out the lower part anew. The combo's
 * positions and the codes both come from formats::testDialogFormats(), so its order ties them
 * together.
 */
#include "server/console/frm_test.h"

#include <QLabel>
#include <QPushButton>

#include "engine/formats/formats.h"
#include "server/queue/run_queue.h"

namespace quorlin::console {

// A position outside the list gives an empty code, including the -1 that ListCombo returns once
// text has been typed over the item.
std::string testFormatForPosition(int position) {
  const auto offered = formats::testDialogFormats();
  if (position < 0 || position >= static_cast<int>(offered.size())) return "";
  return std::string(offered[static_cast<std::size_t>(position)]->code);
}

frmTest::frmTest(QWidget* parent) : QDialog(parent) {
  using settings::placeTwips;
  setObjectName("frmTest");
  setWindowTitle("Vantrel - Quorlin Test");
  setFont(settings::formFont(false));
  settings::setClientSizeTwips(this, 4800, 2400);

  Label6 = new QLabel("Report Format:", this);
  Label6->setObjectName("Label6");
  placeTwips(Label6, 240, 300, 1335, 255);

  QStringList items;
  for (const formats::ReportFormat* f : formats::testDialogFormats())
    items << QString::fromUtf8(f->testItem.data(), static_cast<qsizetype>(f->testItem.size()));
  ReportFormatCombo = new settings::ListCombo(items, this);
  ReportFormatCombo->setObjectName("ReportFormatCombo");
  placeTwips(ReportFormatCombo, 1680, 240, 2175, 315);
  // Counts as the given position, so pressing the button without touching the combo asks for the
  // first format.
  ReportFormatCombo->selectPosition(0);

  cmdCreateReport = new QPushButton("Create Test Report", this);
  cmdCreateReport->setObjectName("cmdCreateReport");
  placeTwips(cmdCreateReport, 1680, 720, 2175, 495);
  cmdCreateReport->setDefault(true);

  Label1 = new QLabel(
      "Note: Please set all appropriate Quorlin settings before trying any tests.  "
      "See the Quorlin instructions for more details.",
      this);
  Label1->setObjectName("Label1");
  Label1->setWordWrap(true);
  placeTwips(Label1, 240, 1440, 4320, 735);

  // The outcome part, below the note: the window grows to show it.
  lblOutcome = new QLabel(this);
  lblOutcome->setObjectName("lblOutcome");
  lblOutcome->setWordWrap(true);
  lblOutcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblOutcome->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblOutcome->hide();
  cmdClose = new QPushButton("Close", this);
  cmdClose->setObjectName("cmdClose");
  cmdClose->hide();
  connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);

  setTabOrder(ReportFormatCombo, cmdCreateReport);
  ReportFormatCombo->setFocus();
  connect(cmdCreateReport, &QPushButton::clicked, this, [this] { createReportClicked(); });
}

void frmTest::createReportClicked() {
  const std::string code = testFormatForPosition(ReportFormatCombo->position());
  // With no valid choice the pending format is left as it was; the empty asked_ then makes
  // openTest delete the dialog, although it was accepted.
  if (!code.empty()) queue::PendingTestFormat = code;
  asked_ = code;
  accept();
}

// Measures the wrapped text first, then puts Close and the window's bottom edge below it, so it
// can be called again with a longer or shorter text. At 96 DPI the margin is 16 pixels and the
// text 288, which keeps the designed width of 320.
void frmTest::showCourse(const QString& text) {
  using settings::twipsToPixelsX;
  using settings::twipsToPixelsY;
  ReportFormatCombo->setEnabled(false);
  cmdCreateReport->setEnabled(false);
  const int left = twipsToPixelsX(this, 240), width = twipsToPixelsX(this, 4320);
  const int top = twipsToPixelsY(this, 2400);
  lblOutcome->setText(text);
  lblOutcome->setGeometry(left, top, width, lblOutcome->heightForWidth(width));
  // QRect::bottom() is the last row inside the rectangle, hence the 1: a 26-pixel text at 160 ends
  // at 185, and the button starts at 186 + 8 = 194.
  const int buttonTop = lblOutcome->geometry().bottom() + 1 + twipsToPixelsY(this, 120);
  cmdClose->setGeometry(twipsToPixelsX(this, 1680), buttonTop, twipsToPixelsX(this, 2175), twipsToPixelsY(this, 495));
  lblOutcome->show();
  cmdClose->show();
  cmdClose->setDefault(true);
  cmdClose->setFocus();
  setFixedSize(width + 2 * left, cmdClose->geometry().bottom() + 1 + twipsToPixelsY(this, 240));
}

void frmTest::showWaitingToQueue() {
  showCourse(QString("Test report as %1: waiting for the queue to take the request (it does while the server "
                     "runs)...")
                 .arg(QString::fromStdString(asked_)));
}

void frmTest::showQueued(std::int32_t sequence) {
  showCourse(QString("Test report as %1: queued as request %2; waiting for the server to produce it...")
                 .arg(QString::fromStdString(asked_))
                 .arg(sequence));
}

void frmTest::showNotQueued(const std::string& error) {
  showCourse("The test request could not be queued: " + QString::fromStdString(error));
}

void frmTest::showOutcome(const queue::CompletedRequest& request, const std::string& reportDirectory) {
  if (request.reportFile) {
    // The two strings go into one arg() call, so a "%3" within the file name is not taken for a
    // place marker.
    showCourse(QString("Done: request %1 wrote %2 in %3.")
                   .arg(request.sequence)
                   .arg(QString::fromStdString(*request.reportFile), QString::fromStdString(reportDirectory)));
  } else {
    showCourse(QString("Failed: request %1: %2").arg(request.sequence).arg(QString::fromStdString(request.error)));
  }
}

}  // namespace quorlin::console
