// Completion callbacks through quorlin serve: a receiver on 127.0.0.1 (listed
// in [http] callback_hosts) refuses the first POST and takes the second, each
// signed as the README says, checked by Python's hmac; URLs the rules forbid
// are refused when the request is posted; a callback still pending when the
// gateway stops is delivered by the next run.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/callbacks.h"
#include "tests/client/client_fixture.h"
#include "sqlite/sqlite.h"
#include "tests/gateway/answer_log.h"

using namespace quorlin;
using nlohmann::json;

namespace {

// Waits until `done` holds; a minute at most, a guard against a hang only.
template <class Done>
bool eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The site's receiver: notes every POST and answers it with the next of the
// statuses it is told, 200 once they run out.
class Receiver {
 public:
  struct Got {
    std::string path, signature, contentType, body;
  };
  Receiver() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      got_.push_back({req.target, req.get_header_value("Quorlin-Signature"), req.get_header_value("Content-Type"), req.body});
      res.status = answers_.empty() ? 200 : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  void answerNext(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(statuses);
  }
  std::vector<Got> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook?site=shop"; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Got> got_;
  std::vector<int> answers_;
  std::thread thread_;
};

// A program folder with Reports and quorlin serve on it: its token and callback secret
// made by `quorlin token add` and `quorlin token secret`, as a site makes them.
struct Site {
  explicit Site(int retryMs) : port(quorlin::testing::freeLoopbackPort()) {
    server = quorlin::testing::startReportsServer(folder);
    std::ofstream(folder.folder() + "/quorlin.conf")
        << "[http]\nlisten=127.0.0.1:" << port << "\nwait_seconds=600\ncallback_hosts=127.0.0.1, *.example.com\n"
        << "callback_retry_ms=" << retryMs << "\n[databases]\ntest=" << folder.archivePath() << "\n";
    token = tool({"add", "shop", "--databases", "test"});
    secret = tool({"secret", "shop"});
  }
  std::string tool(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORLIN_TOOL, "token"});
    args.insert(args.end(), {"--folder", folder.folder()});
    const auto run = quorlin::testing::runProgram(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  void serve() {
    gateway.reset();
    gateway = std::make_unique<quorlin::testing::ChildProcess>(
        std::vector<std::string>{QUORLIN_TOOL, "serve", "--folder", folder.folder()}, std::map<std::string, std::string>{},
        folder.folder() + "/serve.log");
    EXPECT_TRUE(eventually([&] { return !quorlin::testing::httpGet(port, "/metrics", 1).empty(); }));
  }
  httplib::Result post(httplib::Client& http, json body) {
    body.update({{"report", "rptTest"}, {"database", "test"}, {"format", "HTM"}});
    return http.Post("/v1/reports", {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
  }
  int pending() {
    sqlite::Database store(folder.folder() + "/Gateway.sqlite", sqlite::OpenMode::ReadOnly);
    auto st = store.prepare("SELECT count(*) FROM gateway_callbacks");
    st.step();
    return static_cast<int>(st.int64(0));
  }

  quorlin::testing::ProgramFolder folder;
  int port;
  std::string token, secret;
  std::unique_ptr<quorlin::testing::ChildProcess> server, gateway;
};

// The check a receiver makes, written as the README shows it.
bool validSignature(const std::string& secret, const std::string& header, const std::string& body,
                    const std::string& where) {
  std::ofstream(where) << body;
  const auto run = quorlin::testing::runProgram(
      {"python3", "-c",
       "import hmac, hashlib, sys\n"
       "secret, header, body = sys.argv[1].encode(), sys.argv[2], open(sys.argv[3], 'rb').read()\n"
       "fields = dict(p.split('=', 1) for p in header.split(','))\n"
       "mac = hmac.new(secret, fields['t'].encode() + b'.' + body, hashlib.sha256).hexdigest()\n"
       "sys.exit(0 if hmac.compare_digest(mac, fields['v1']) else 1)\n",
       secret, header, where});
  return run.status == 0;
}

}  // namespace

TEST(GatewayCallbacks, ARefusedCallbackIsTriedAgainAndArrivesSignedWithTheOutcome) {
  Receiver receiver;
  receiver.answerNext({500});
  Site site(20);
  site.serve();
  httplib::Client http("127.0.0.1", site.port);
  http.set_read_timeout(660);
  quorlin::testing::recordAnswers(http);

  auto res = site.post(http, {{"callbackUrl", receiver.url()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json done = json::parse(res->body);
  ASSERT_EQ(done["status"], "done");
  // Delivered, it leaves the store: nothing is left to send again.
  ASSERT_TRUE(eventually([&] { return receiver.got().size() == 2 && site.pending() == 0; }))
      << receiver.got().size() << " POSTs";
  const auto status = http.Get(done["statusUrl"].get<std::string>(), {{"Authorization", "Bearer " + site.token}});
  int n = 0;
  for (const Receiver::Got& got : receiver.got()) {
    SCOPED_TRACE("POST " + std::to_string(++n));
    EXPECT_EQ(got.path, "/hook?site=shop");
    EXPECT_EQ(got.contentType, "application/json");
    EXPECT_EQ(json::parse(got.body), json::parse(status->body)) << "the body GET /v1/reports/{id} answers";
    EXPECT_TRUE(validSignature(site.secret, got.signature, got.body, site.folder.folder() + "/body"))
        << got.signature;
    EXPECT_FALSE(validSignature(site.secret, got.signature, got.body + " ", site.folder.folder() + "/body"));
  }
  EXPECT_EQ(site.server->stop(), 0);
}

TEST(GatewayCallbacks, AURLTheRulesForbidIsRefusedWhenTheRequestIsPosted) {
  Site site(20);
  site.serve();
  httplib::Client http("127.0.0.1", site.port);
  quorlin::testing::recordAnswers(http);
  const struct {
    json url;
    std::string told;
  } cases[] = {
      {"http://localhost:9/hook", "names the host 'localhost', which is not one of [http] callback_hosts."},
      {"ftp://127.0.0.1/hook", "must be an http:// or https:// URL."},
      {"http://user:pw@127.0.0.1/hook", "must not carry a user name or password."},
      {"http://127.0.0.1:99999/hook", "has a port that is not a number from 1 to 65535."},
      {42, "must be a text (an http or https URL)."},
  };
  for (const auto& c : cases) {
    auto res = site.post(http, {{"callbackUrl", c.url}, {"wait", false}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.url;
    EXPECT_EQ(json::parse(res->body)["error"], "The field 'callbackUrl' " + c.told) << c.url;
  }
  EXPECT_EQ(site.folder.scalar("SELECT count(*) FROM tblReportQueue"), "0") << "nothing was queued";
}

// A host matched only by a wildcard must not lead to a private address;
// listed by its own name it may.
TEST(GatewayCallbacks, OnlyAHostListedByNameMayResolveToAPrivateAddress) {
  for (const auto& [hosts, allowed] : {std::pair{std::vector<std::string>{"*"}, false},
                                       std::pair{std::vector<std::string>{"localhost"}, true}}) {
    const auto checked = gateway::checkCallbackUrl("https://LOCALHOST:8443/hook", hosts);
    EXPECT_EQ(std::holds_alternative<gateway::CallbackTarget>(checked), allowed) << hosts[0];
    if (allowed) EXPECT_EQ(std::get<gateway::CallbackTarget>(checked).port, 8443);
    else EXPECT_NE(std::get<std::string>(checked).find("loopback, link-local or private"), std::string::npos);
  }
}

TEST(GatewayCallbacks, ACallbackPendingWhenTheGatewayStopsIsDeliveredAfterItsRestart) {
  Receiver receiver;
  receiver.answerNext({503});
  // The next try is an hour away in the first run: it stops with the
  // callback pending, and the second, with a pause of 1 ms, sends it.
  Site site(3600 * 1000);
  site.serve();
  httplib::Client http("127.0.0.1", site.port);
  http.set_read_timeout(660);
  quorlin::testing::recordAnswers(http);
  auto res = site.post(http, {{"callbackUrl", receiver.url()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(json::parse(res->body)["status"], "done") << res->body;
  ASSERT_TRUE(eventually([&] { return receiver.got().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(site.folder.folder() + "/serve.log");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("answered 503; trying again in 3600 s") !=
           std::string::npos;
  }));
  EXPECT_EQ(site.gateway->stop(), 0);
  EXPECT_EQ(site.pending(), 1);

  {
    std::ifstream in(site.folder.folder() + "/quorlin.conf");
    std::string text(std::istreambuf_iterator<char>(in), {});
    text.replace(text.find("callback_retry_ms=3600000"), 25, "callback_retry_ms=1");
    std::ofstream(site.folder.folder() + "/quorlin.conf") << text;
  }
  site.serve();
  ASSERT_TRUE(eventually([&] { return receiver.got().size() == 2 && site.pending() == 0; }));
  EXPECT_EQ(receiver.got()[1].body, receiver.got()[0].body);
  EXPECT_TRUE(validSignature(site.secret, receiver.got()[1].signature, receiver.got()[1].body,
                             site.folder.folder() + "/body"));
  EXPECT_EQ(site.server->stop(), 0);
}
