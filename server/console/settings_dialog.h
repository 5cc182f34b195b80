// server/console/settings_dialog.h: frmSettings, the dialog that edits the
// six server settings.
//
// The dialog shows ServerSettings as they stand and hands the operator's
// entries to SaveSettings on OK; it checks nothing itself. It is built anew
// for every opening, so it always starts from the current settings. The two
// text fields that the file stores in quotes refuse the double quote.
#pragma once

#include <QDialog>
#include <string>

#include "server/console/form_controls.h"
#include "server/settings/settings.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorlin::settings {

class frmSettings : public QDialog {
 public:
  // Fills the controls from `s`. `s` and `messages` are not owned and must
  // outlive the dialog; OK saves into `s` and programFolder/REPORTS.DAT.
  frmSettings(std::string programFolder, ServerSettings& s, MessageSink& messages,
              QWidget* parent = nullptr);

  // The controls, by their form names (also their object names).
  QLineEdit* MaxReports;
  QLineEdit* ReportDirectory;
  ListCombo* PDFCombo;
  QLineEdit* QueryDelimiter;
  ListCombo* StartupCombo;
  ListCombo* HideAccessCombo;
  QPushButton* OKButton;
  QPushButton* CancelButton;

 private:
  // SaveSettings with the six entries, then close. A failed save has shown
  // its message already; the dialog closes all the same.
  void okClicked();

  std::string programFolder_;
  ServerSettings& settings_;
  MessageSink& messages_;
};

}  // namespace quorlin::settings
