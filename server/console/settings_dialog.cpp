/*
 * Shows the server settings for editing and hands the edited values to SaveSettings on OK. The
 * constructor builds the controls, then fills them from the caller's ServerSettings; nothing is
 * written back until okClicked(), so Cancel or Escape leaves the settings as they were. The combo
 * boxes work in positions, which are the stored values themselves.
 */
#include "server/console/settings_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <algorithm>

namespace quorlin::settings {

namespace {

// The form must already have its client size, because its width limits how far a label may grow.
QLabel* label(QWidget* form, const char* text, bool bold, int l, int t, int w, int h) {
  auto* lbl = new QLabel(QString::fromUtf8(text), form);
  lbl->setFont(formFont(bold));
  placeTwips(lbl, l, t, w, h);
  // The substitute face runs wider than the one the form was designed in:
  // a label may reach into the free space to its right rather than clip.
  const int wanted = lbl->sizeHint().width();
  // At 96 DPI the form is 492 pixels wide; a label at 3960 twips starts at pixel 264 and may grow
  // from 2295 / 15 = 153 to at most 228. A label that grows into its field is covered by it, since
  // the field is created later and lies above.
  if (wanted > lbl->width()) lbl->resize(std::min(wanted, form->width() - lbl->x()), lbl->height());
  return lbl;
}

// Returns the control in its own type, so a new ListCombo or QLineEdit can be named, placed and
// assigned in one expression.
template <typename Control>
Control* named(Control* c, const char* name, int l, int t, int w, int h) {
  c->setObjectName(QString::fromUtf8(name));
  c->setFont(formFont(false));
  placeTwips(c, l, t, w, h);
  return c;
}

}  // namespace

// Keeps references to the settings and the message sink, so both must outlive the dialog; the
// folder is held by value.
frmSettings::frmSettings(std::string programFolder, ServerSettings& s, MessageSink& messages,
                         QWidget* parent)
    : QDialog(parent), programFolder_(std::move(programFolder)), settings_(s),
      messages_(messages) {
  setObjectName("frmSettings");
  setWindowTitle("Vantrel - Quorlin Settings");
  setFont(formFont(false));
  setClientSizeTwips(this, 7380, 4005);

  label(this, "Report Limit:", true, 120, 240, 2175, 255);
  MaxReports = named(new QLineEdit(this), "MaxReports", 2520, 240, 1215, 285);
  label(this, "(Maximum report files on server) ", false, 3960, 240, 2295, 255);
  label(this, "Report Directory:", true, 120, 600, 2295, 255);
  ReportDirectory = named(new QLineEdit(this), "ReportDirectory", 2520, 600, 4815, 285);
  label(this, "PDF Printer Driver:", true, 120, 960, 2295, 255);
  // The order of the items gives the stored number its meaning, here and in the two combos below.
  // Reordering or inserting items would change what existing settings say: StartupMode 1, for one,
  // is read as "Minimized" when the main window loads.
  PDFCombo = named(new ListCombo({"Adobe PDF Writer", "Win2PDF"}, this), "PDFCombo",
                   2520, 960, 2175, 315);
  label(this, "Query Delimiter:", true, 120, 1320, 2175, 255);
  QueryDelimiter = named(new QLineEdit(this), "QueryDelimiter", 2520, 1320, 1215, 285);
  label(this, "(For reports with multiple queries) ", false, 3960, 1320, 3495, 255);
  label(this, "Display on Startup:", true, 120, 1680, 2295, 255);
  StartupCombo = named(new ListCombo({"Full Screen", "Minimized"}, this), "StartupCombo",
                       2520, 1680, 2175, 315);
  label(this, "Hide Access Instance:", true, 120, 2040, 2295, 255);
  HideAccessCombo = named(new ListCombo({"Yes", "No"}, this), "HideAccessCombo",
                          2520, 2040, 1215, 315);
  OKButton = named(new QPushButton("OK", this), "OKButton", 1560, 2880, 1695, 495);
  CancelButton = named(new QPushButton("Cancel", this), "CancelButton", 3840, 2880, 1575, 495);

  // REPORTS.DAT quotes its texts without escaping, so a double quote could
  // never be read back: these two fields do not take one.
  auto* noQuote = new QRegularExpressionValidator(QRegularExpression("[^\"]*"), this);
  // The validator must match the whole text and also admits an empty one. It limits what is typed
  // or pasted, not what setText() puts in below. The dialog owns it, so both fields can share it.
  ReportDirectory->setValidator(noQuote);
  QueryDelimiter->setValidator(noQuote);

  // Enter acts on OK, Escape (QDialog's own) on Cancel.
  OKButton->setDefault(true);
  // Buttons in a dialog are auto-default unless told otherwise, and Enter would then press Cancel
  // whenever Cancel had the focus.
  OKButton->setAutoDefault(false);
  CancelButton->setAutoDefault(false);

  QWidget* order[] = {MaxReports, ReportDirectory, PDFCombo, QueryDelimiter,
                      StartupCombo, HideAccessCombo, OKButton, CancelButton};
  // Links neighbours, so it stops one short of the end: eight controls need seven calls.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  MaxReports->setText(QString::number(settings_.MaxReports));
  ReportDirectory->setText(QString::fromStdString(settings_.ReportDirectory));
  PDFCombo->selectPosition(settings_.PdfDriver);
  QueryDelimiter->setText(QString::fromStdString(settings_.QueryDelimiter));
  StartupCombo->selectPosition(settings_.StartupMode);
  HideAccessCombo->selectPosition(settings_.HideAccess);
  MaxReports->setFocus();

  connect(OKButton, &QPushButton::clicked, this, [this] { okClicked(); });
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void frmSettings::okClicked() {
  // The texts go over just as typed, with no check or conversion here, so MaxReports may be empty
  // or not a number. An untouched combo passes on the position it was given.
  SaveSettings(programFolder_, settings_, messages_, MaxReports->text().toStdString(),
               ReportDirectory->text().toStdString(), PDFCombo->position(),
               QueryDelimiter->text().toStdString(), StartupCombo->position(),
               HideAccessCombo->position());
  // The dialog closes whatever SaveSettings had to say through messages_.
  accept();
}

}  // namespace quorlin::settings
