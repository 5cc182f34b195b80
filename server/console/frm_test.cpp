/*
 * Offers the test formats in a combo box and turns the chosen position into a format code for the
 * polling loop. The list and the lookup both read formats::testDialogFormats(), so a position
 * names the same row in each.
 */
#include "server/console/frm_test.h"

#include <QLabel>
#include <QPushButton>

#include "engine/formats/formats.h"
#include "server/queue/run_queue.h"

namespace quorlin::console {

// The lower bound catches the -1 that ListCombo gives for typed-over text; with three rows, for
// instance, 0 to 2 are valid and 3 gives "".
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
  // Goes through the rows in order, without skipping any, because testFormatForPosition() uses the
  // combo position as the row index.
  for (const formats::ReportFormat* f : formats::testDialogFormats())
    items << QString::fromUtf8(f->testItem.data(), static_cast<qsizetype>(f->testItem.size()));
  ReportFormatCombo = new settings::ListCombo(items, this);
  ReportFormatCombo->setObjectName("ReportFormatCombo");
  placeTwips(ReportFormatCombo, 1680, 240, 2175, 315);
  // With the first row chosen and the button as default, Enter alone asks for the first format.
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

  setTabOrder(ReportFormatCombo, cmdCreateReport);
  ReportFormatCombo->setFocus();
  connect(cmdCreateReport, &QPushButton::clicked, this, [this] { createReportClicked(); });
}

void frmTest::createReportClicked() {
  const std::string code = testFormatForPosition(ReportFormatCombo->position());
  // Assigned, not appended: a second wish made before the loop has taken the first replaces it.
  if (!code.empty()) queue::PendingTestFormat = code;
  accept();
}

}  // namespace quorlin::console
