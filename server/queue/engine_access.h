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

// One request on the engine behind `app`, for the object's lifetime: the
// engine stops what passes `limits` with an error naming the limit, its
// reports read the request's P1 .. P10 (`values`) as [P1] .. [P10], and it
// gives the request's memory back at the end. Does nothing when `app` is not
// an engine made here. `app` must outlive the object.
class EngineRequest {
 public:
  EngineRequest(AccessApplication& app, const engine::limits::Limits& limits,
                const engine::RequestValues& values = {});
  ~EngineRequest();
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;

 private:
  engine::Application* engine_;
};

}  // namespace quorlin::queue
