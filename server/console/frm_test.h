// server/console/frm_test.h: frmTest, the dialog that asks for a test report.
//
// The dialog records the wish in PendingTestFormat; the polling loop queues
// the request for rptTest between two of its passes. "Create Test Report"
// ends the modal part; the main window then shows the same window again,
// modeless so that the loop can go on, and it tells the test's course there
// (waiting to be queued, queued as request n, the file made or the error)
// until the operator closes it.
#pragma once

#include <QDialog>
#include <string>

#include "server/console/form_controls.h"
#include "server/queue/run_queue.h"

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
  // The test's course and outcome, and the button that closes the window;
  // hidden until a test was asked for.
  QLabel* lblOutcome;
  QPushButton* cmdClose;

  // The format asked for, "" before "Create Test Report" (or when nothing
  // was chosen, which asks for no test).
  const std::string& askedFormat() const { return asked_; }

  // The states of the test after the modal part: each shows the outcome
  // part, with the choosing controls disabled.
  void showWaitingToQueue();
  void showQueued(std::int32_t sequence);
  void showNotQueued(const std::string& error);
  // `reportDirectory`: where the file of a success lies.
  void showOutcome(const queue::CompletedRequest& request, const std::string& reportDirectory);

 private:
  void showCourse(const QString& text);
  std::string asked_;

  // Sets PendingTestFormat from the chosen position (unchanged when nothing
  // is chosen) and ends the modal part. Validates nothing.
  void createReportClicked();
};

}  // namespace quorlin::console
