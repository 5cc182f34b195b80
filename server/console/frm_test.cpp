#include "server/console/frm_test.h"

#include <QLabel>
#include <QPushButton>
#include <array>

#include "server/queue/run_queue.h"

namespace quorlin::console {

namespace {

struct TestFormat {
  const char* item;
  const char* code;
};
constexpr std::array<TestFormat, 5> kTestFormats = {{
    {"PDF", "PDF"}, {"RTF", "RTF"}, {"XLS", "XLS"}, {"XLS (Raw Data)", "RAW"}, {"SNP", "SNP"}}};

}  // namespace

std::string testFormatForPosition(int position) {
  if (position < 0 || position >= static_cast<int>(kTestFormats.size())) return "";
  return kTestFormats[static_cast<std::size_t>(position)].code;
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
  for (const TestFormat& f : kTestFormats) items << f.item;
  ReportFormatCombo = new settings::ListCombo(items, this);
  ReportFormatCombo->setObjectName("ReportFormatCombo");
  placeTwips(ReportFormatCombo, 1680, 240, 2175, 315);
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
  if (!code.empty()) queue::PendingTestFormat = code;
  accept();
}

}  // namespace quorlin::console
