// server/console/engine_window.h: the report engine's window.
//
// With HideAccess "No" the operator watches the report engine at work: the
// window names the database the engine has open and what it did last, and
// shows the page it laid out last. WindowedAccess wraps
// whatever application the loop is given and keeps the window up to date,
// so the engine itself needs no window of its own.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "server/queue/access.h"

class QLabel;

namespace quorlin::console {

// A picture of the page the engine laid out last, asked of the engine after
// each report it opened; a null image when it has none. Given by whoever
// knows the engine behind the automation interface.
using PagePicture = std::function<QImage(queue::AccessApplication& engine)>;

// The window itself. Shows "(no database)" until a database is opened.
class EngineWindow : public QWidget {
 public:
  EngineWindow();

  // The database the engine has open ("" for none), named in the title too.
  void setDatabase(const std::string& path);
  // One line on the engine's last operation.
  void setActivity(const std::string& text);
  // The page last laid out, scaled to the window; a null image clears it.
  void setPage(const QImage& page);

  std::string databaseText() const;
  std::string activityText() const;
  bool showsPage() const;

 private:
  QLabel* database_;
  QLabel* activity_;
  QLabel* page_;
};

// An AccessApplication that forwards every call to `inner` and reflects it
// in an EngineWindow: setVisible shows or hides the window, opening and
// closing databases and producing reports update it (with the page from
// `picture`, when given, after each report), Quit hides it. Failures of
// `inner` pass through unchanged.
class WindowedAccess : public queue::AccessApplication {
 public:
  WindowedAccess(std::unique_ptr<queue::AccessApplication> inner, PagePicture picture = {});
  ~WindowedAccess() override;

  void OpenCurrentDatabase(const std::string& path, bool exclusive,
                           const std::string& password) override;
  void CloseCurrentDatabase() override;
  queue::DoCmd& DoCmd() override;
  std::unique_ptr<queue::Database> CurrentDb() override;
  void Quit(int option) override;
  void setVisible(bool visible) override;
  void beginRequest(const queue::RequestTerms& terms) override;
  void endRequest() noexcept override;
  engine::RequestFacts requestFacts() const override { return inner_->requestFacts(); }

  // The window, for tests and screenshots; owned by this object.
  EngineWindow& window() { return *window_; }

 private:
  class WatchedDoCmd;

  void showLastPage();

  std::unique_ptr<queue::AccessApplication> inner_;
  PagePicture picture_;
  std::unique_ptr<EngineWindow> window_;
  std::unique_ptr<WatchedDoCmd> doCmd_;
};

// Wraps every application `inner` creates in a WindowedAccess.
queue::AccessFactory windowedFactory(queue::AccessFactory inner, PagePicture picture = {});

}  // namespace quorlin::console
