// server/queue/engine_access.h: the automation interface (access.h) over
// Quorlin's report engine, the instance the server runs its queue on.
#pragma once

#include <memory>

#include "engine/app/application.h"
#include "server/queue/access.h"

namespace quorlin::queue {

// A new engine instance behind the automation interface. Every engine failure
// reaches the caller as an AutomationError with the engine's message.
// `printer` receives the prints of OpenReport in normal view; without one,
// printing fails with "No printer is installed."
std::unique_ptr<AccessApplication> makeEngineAccess(engine::PrintHook printer);

// The same with the per-user default printer (platform::printToDefaultPrinter):
// the PDF goes to the path that printer's value names, written before
// OpenReport returns. This is the instance the server's StartAccess makes.
std::unique_ptr<AccessApplication> makeEngineAccess();

// The page the engine behind `app` laid out last, or null when `app` is not
// an engine made here or has laid out nothing yet. Owned by `app`.
const pages::Page* lastLaidOutPage(const AccessApplication& app);

}  // namespace quorlin::queue
