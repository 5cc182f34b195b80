// server/console/reports_program.h: the Reports program around its window.
//
// runReports is all of main() except the choice of report engine: it picks
// Qt's offscreen platform when there is no display, reads the command line
// (`--folder DIR`, `--help`, `--version`; anything else is refused with the
// usage), tells the problems of the folder's settings files, loads frmMain
// from the program folder (the folder of the executable, or the one given
// as `--folder DIR`), and makes SIGTERM and
// SIGINT close the window as Exit does, so the current pass finishes, the
// engine quits and the process exits 0.
#pragma once

#include <functional>
#include <string>

#include "server/console/engine_window.h"
#include "server/queue/access.h"

namespace quorlin::console {

// The report engine as the program uses it.
struct EngineHooks {
  queue::AccessFactory startAccess;  // one application per run
  PagePicture lastPage;              // optional, for the engine's window
};

// Creates the engine hooks once the Qt application exists; receives the
// program folder. May throw (the program then does not start).
using EngineFactoryMaker = std::function<EngineHooks(const std::string& programFolder)>;

// Runs the program to its end and returns its exit status: 0 after the
// window was closed (Exit, SIGTERM, SIGINT) and after --help or --version,
// 1 when the program could not start (message on stderr), among others when
// another server already runs from the same program folder, 2 for a wrong
// command line, config::kExitSettings when quorlin.conf has a mistake in
// [queue].
int runReports(int argc, char** argv, const EngineFactoryMaker& makeEngine);

}  // namespace quorlin::console
