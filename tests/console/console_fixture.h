// tests/console/console_fixture.h: one console window over a throw-away
// program folder, real queue databases and the stand-in engine.
#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "server/console/frm_main.h"
#include "tests/console/fake_access.h"
#include "tests/console/program_folder.h"
#include "tests/console/script.h"

namespace quorlin::testing {

inline constexpr const char* kPressStart = "Press Start to initialize the Quorlin.";
inline constexpr const char* kWaiting = "Waiting for report requests...";

// Records the settings code's messages instead of showing them.
struct RecordingSink : settings::MessageSink {
  QStringList messages;
  void showMessage(const std::string& text) override;
};

struct Console {
  ProgramFolder folder;
  FakeEngine engine;
  RecordingSink sink;
  QStringList statuses;  // every status text, in order
  int programEnds = 0;
  int pagePictures = 0;  // pictures of the engine's last page asked for
  std::unique_ptr<console::frmMain> window;

  // With `withQueue` the folder gets its queue databases; REPORTS.DAT holds
  // settingsHere() changed by `adjust`.
  explicit Console(bool withQueue = true,
                   const std::function<void(settings::ServerSettings&)>& adjust = {});
  ~Console();  // leaves QueueRunning and PendingTestFormat as at program start

  QString status() const;
  bool startEnabled() const;
  bool stopEnabled() const;
  // Start disabled, Stop enabled: a run is starting, running or has failed.
  bool runningButtons() const { return !startEnabled() && stopEnabled(); }
  bool complete(int sequence) const;
  // Loads the window and returns once `script` is done and no run is in
  // progress (the script's last step must end the run). False on timeout.
  bool run(Script& script, int timeoutMs = 60000);
};

}  // namespace quorlin::testing
