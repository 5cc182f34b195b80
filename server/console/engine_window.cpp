/*
 * Shows an operator what the report engine is doing by standing between the caller and the
 * engine's application object. WindowedAccess passes calls on to the inner application and then
 * updates an EngineWindow; its DoCmd wrapper does the same for report and export commands. Because
 * the inner call comes first in these, one that throws leaves the window's texts as they were.
 * After a printed report or a file output the wrapper calls back into showLastPage, which asks the
 * picture function for the page. windowedFactory applies the wrapping to each application a
 * factory makes.
 */
#include "server/console/engine_window.h"

#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

#include "server/console/program_icon.h"
#include "server/console/form_controls.h"

namespace quorlin::console {

namespace {

// Gives the last part of the path: /data/north.mdb becomes north.mdb.
QString fileNameOf(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName();
}

}  // namespace

// The labels are children of the window, which deletes them; the raw pointers are only for access.
EngineWindow::EngineWindow() {
  setObjectName("EngineWindow");
  setWindowIcon(programIcon());
  setFont(settings::formFont(false));
  auto* layout = new QVBoxLayout(this);
  database_ = new QLabel(this);
  database_->setObjectName("database");
  database_->setFont(settings::formFont(true));
  database_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  activity_ = new QLabel(this);
  activity_->setObjectName("activity");
  activity_->setWordWrap(true);
  page_ = new QLabel(this);
  page_->setObjectName("page");
  page_->setAlignment(Qt::AlignCenter);
  // A twip is 1/1440 inch, so 3000 is a little over 2 inches. An explicit minimum also takes the
  // place of the pixmap's own size in the layout, so a large page does not stop the window from
  // being made smaller.
  page_->setMinimumSize(settings::twipsToPixelsX(this, 3000), settings::twipsToPixelsY(this, 3000));
  page_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout->addWidget(database_);
  layout->addWidget(activity_);
  layout->addWidget(page_, 1);
  resize(settings::twipsToPixelsX(this, 7200), settings::twipsToPixelsY(this, 9000));
  setDatabase("");
}

void EngineWindow::setDatabase(const std::string& path) {
  if (path.empty()) {
    setWindowTitle("Quorlin Report Engine");
    database_->setText("(no database)");
  } else {
    setWindowTitle("Quorlin Report Engine - " + fileNameOf(path));
    database_->setText(QString::fromStdString(path));
  }
}

void EngineWindow::setActivity(const std::string& text) {
  activity_->setText(QString::fromStdString(text));
}

void EngineWindow::setPage(const QImage& page) {
  if (page.isNull()) {
    page_->clear();
    return;
  }
  // The page keeps its proportions: an image of 800 x 1000 in a label of 400 x 400 is drawn at 320
  // x 400.
  page_->setPixmap(QPixmap::fromImage(
      page.scaled(page_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

bool EngineWindow::showsPage() const { return !page_->pixmap().isNull(); }

std::string EngineWindow::databaseText() const { return database_->text().toStdString(); }
std::string EngineWindow::activityText() const { return activity_->text().toStdString(); }

// Forwards the DoCmd calls and notes in the window what each one did.
class WindowedAccess::WatchedDoCmd : public queue::DoCmd {
 public:
  // Keeps references, so the inner DoCmd and the window must outlive this object.
  WatchedDoCmd(queue::DoCmd& inner, EngineWindow& window, std::function<void()> reportDone)
      : inner_(inner), window_(window), reportDone_(std::move(reportDone)) {}

  // Lets WindowedAccess::DoCmd see whether this wrapper still belongs to the engine's current
  // DoCmd.
  queue::DoCmd& inner() const { return inner_; }

  void OpenReport(const std::string& reportName, int view, const std::string& whereCondition,
                  int windowMode) override {
    inner_.OpenReport(reportName, view, whereCondition, windowMode);
    window_.setActivity((view == queue::acViewNormal ? "Printed report '" : "Opened report '") +
                        reportName + "'");
    // A preview's pages are laid out when they are written.
    if (view == queue::acViewNormal) reportDone_();
  }
  void OutputTo(int objectType, const std::string& objectName, const std::string& outputFormat,
                const std::string& outputFile) override {
    inner_.OutputTo(objectType, objectName, outputFormat, outputFile);
    window_.setActivity("Wrote " + outputFormat + " to " + outputFile);
    reportDone_();
  }
  void Close(int objectType, int save) override { inner_.Close(objectType, save); }
  void TransferSpreadsheet(int transferType, int spreadsheetType, const std::string& tableName,
                           const std::string& fileName, bool hasFieldNames) override {
    // Exports change the activity line but do not call reportDone_, so the page shown stays.
    inner_.TransferSpreadsheet(transferType, spreadsheetType, tableName, fileName, hasFieldNames);
    window_.setActivity("Exported '" + tableName + "' to " + fileName);
  }
  void TransferText(int transferType, const std::string& specificationName, const std::string& tableName,
                    const std::string& fileName, bool hasFieldNames) override {
    inner_.TransferText(transferType, specificationName, tableName, fileName, hasFieldNames);
    window_.setActivity("Exported '" + tableName + "' to " + fileName);
  }

 private:
  queue::DoCmd& inner_;
  EngineWindow& window_;
  std::function<void()> reportDone_;
};

WindowedAccess::WindowedAccess(std::unique_ptr<queue::AccessApplication> inner,
                               PagePicture picture)
    : inner_(std::move(inner)), picture_(std::move(picture)),
      window_(std::make_unique<EngineWindow>()) {}

// Defined here, where WatchedDoCmd is complete, as its unique_ptr needs. Members go in reverse
// order: the wrapper first, then the window and the inner application it refers to.
WindowedAccess::~WindowedAccess() = default;

void WindowedAccess::OpenCurrentDatabase(const std::string& path, bool exclusive,
                                         const std::string& password) {
  inner_->OpenCurrentDatabase(path, exclusive, password);
  window_->setDatabase(path);
  window_->setActivity("");
}

void WindowedAccess::CloseCurrentDatabase() {
  inner_->CloseCurrentDatabase();
  window_->setDatabase("");
  window_->setActivity("");
  // An empty QImage is null, which setPage takes as the order to clear.
  window_->setPage({});
}

queue::DoCmd& WindowedAccess::DoCmd() {
  queue::DoCmd& inner = inner_->DoCmd();
  // The wrapper is kept between calls and rebuilt only when the engine hands out a different
  // object. A reference returned earlier is then no longer valid.
  if (!doCmd_ || &doCmd_->inner() != &inner)
    doCmd_ = std::make_unique<WatchedDoCmd>(inner, *window_, [this] { showLastPage(); });
  return *doCmd_;
}

void WindowedAccess::showLastPage() {
  // Drawing the page costs time; only a window someone can see gets it.
  if (picture_ && window_->isVisible()) window_->setPage(picture_(*inner_));
}

std::unique_ptr<queue::Database> WindowedAccess::CurrentDb() { return inner_->CurrentDb(); }

// Hidden first, so the window is gone even if the inner Quit throws.
void WindowedAccess::Quit(int option) {
  window_->hide();
  inner_->Quit(option);
}

void WindowedAccess::setVisible(bool visible) {
  inner_->setVisible(visible);
  window_->setVisible(visible);
}

void WindowedAccess::beginRequest(const queue::RequestTerms& terms) { inner_->beginRequest(terms); }

void WindowedAccess::endRequest() noexcept { inner_->endRequest(); }

queue::AccessFactory windowedFactory(queue::AccessFactory inner, PagePicture picture) {
  // The factory may be called many times, so picture is copied into each wrapper rather than moved
  // out. A null application is passed on as null, without a window.
  return [inner = std::move(inner),
          picture = std::move(picture)]() -> std::unique_ptr<queue::AccessApplication> {
    std::unique_ptr<queue::AccessApplication> app = inner();
    if (!app) return nullptr;
    return std::make_unique<WindowedAccess>(std::move(app), picture);
  };
}

}  // namespace quorlin::console
