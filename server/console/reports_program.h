// server/console/reports_program.h: the Reports program around its window.
//
// runReports is all of main() except the choice of report engine: it picks
// Qt's offscreen platform when there is no display, loads frmMain from the
// program folder (the folder of the executable), and makes SIGTERM and
// SIGINT close the window as Exit does, so the current pass finishes, the
// engine quits and the process exits 0.
#pragma once

#include <functional>
#include <string>

#include "server/queue/access.h"

namespace quorlin::console {

// Creates the factory of the report engine's application, once the Qt
// application exists; receives the program folder.
using EngineFactoryMaker = std::function<queue::AccessFactory(const std::string& programFolder)>;

// Runs the program to its end and returns its exit status: 0 after the
// window was closed (Exit, SIGTERM, SIGINT), 1 when the program could not
// start (message on stderr).
int runReports(int argc, char** argv, const EngineFactoryMaker& makeEngine);

}  // namespace quorlin::console
