// server/console/frm_test.h: frmTest, the dialog that asks for a test report.
//
// The dialog only records the wish in PendingTestFormat; the polling loop
// queues the request for rptTest between two of its passes.
#pragma once

#include <QDialog>
#include <string>

#include "server/console/form_controls.h"

class QLabel;
class QPushButton;

namespace quorlin::console {

// The format code for a position of ReportFormatCombo (the Test dialog's
// rows of engine/formats); "" for a position outside the list.
std::string testFormatForPosition(int position);

class frmTest : public QDialog {
 public:
  explicit frmTest(QWidget* parent = nullptr);

  QLabel* Label6;
  settings::ListCombo* ReportFormatCombo;
  QPushButton* cmdCreateReport;
  QLabel* Label1;

 private:
  // Sets PendingTestFormat from the chosen position (unchanged when nothing
  // is chosen) and closes the dialog. Validates nothing, shows nothing.
  void createReportClicked();
};

}  // namespace quorlin::console
