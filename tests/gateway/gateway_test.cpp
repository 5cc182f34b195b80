// The gateway through cpp-httplib's client, in front of the Reports program
// over its real report engine: round trips in every format, 202 and
// polling, refusals that touch nothing, no server path in any answer, each
// site's requests apart from the others', recycled files (across restarts
// of quorlin serve), and a hundred callers at once.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/ctamsek.h"
#include "engine/formats/formats.h"
#include "gateway/gateway.h"
#include "gateway/request_store.h"
#include "gateway/tokens.h"
#include "sqlite/sqlite.h"
#include "tests/client/client_fixture.h"
#include "tests/gateway/answer_log.h"

using namespace quorlin;
using nlohmann::json;

namespace {

const std::string kShopToken = "shop-token-for-the-tests";
const std::string kOtherToken = "other-token-for-the-tests";
const std::string kAdminToken = "admin-token-for-the-tests";
const std::string kReaderToken = "reader-token-for-the-tests";  // the right request alone
const std::string kPageOrigin = "https://shop.example";          // [http] cors_origins

// A program folder with Reports running on it and the gateway in front.
class GatewayTest : public ::testing::Test {
 protected:
  explicit GatewayTest(quorlin::testing::Backend backend = quorlin::testing::Backend::Sqlite) : folder(backend) {}
  void SetUp() override {
    server = quorlin::testing::startReportsServer(folder);
    // A waiting caller is answered when its report is done, however long a
    // loaded machine makes the queue ahead of it; no test here waits for the limit.
    std::ofstream(folder.folder() + "/quorlin.conf")
        << "[http]\nlisten=127.0.0.1:0\nwait_seconds=600\ncors_origins=" << kPageOrigin << " http://localhost:1\n"
        << "[databases]\ntest=" << folder.archivePath() << "\nqueue=" << folder.queuePath() << "\n"
        << "[tokens]\nshop=sha256:" << gateway::tokenSha256(kShopToken) << " test,queue\n"
        << "other=sha256:" << gateway::tokenSha256(kOtherToken) << " test\n"
        << "ops=sha256:" << gateway::tokenSha256(kAdminToken) << " test admin\n"
        << "reader=sha256:" << gateway::tokenSha256(kReaderToken) << " test request\n";
    // The queue the server works on, when it is not the folder's own file.
    if (folder.anyQueue().backend() == quorlin::testing::Backend::Postgres)
      std::ofstream(folder.folder() + "/quorlin.conf", std::ios::app) << "[queue]\nurl=" << folder.queuePath() << "\n";
    startGateway();
  }
  void TearDown() override {
    if (gw) stopGateway();
  }
  void startGateway() {
    gw = std::make_unique<gateway::Gateway>(folder.folder());
    serving = std::thread([this] { gw->run(); });
  }
  void stopGateway() {
    gw->stop();
    serving.join();
    gw.reset();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", gw->port());
    c.set_read_timeout(660);
    quorlin::testing::recordAnswers(c);
    return c;
  }
  httplib::Result post(const json& body, const std::string& token = kShopToken) {
    return client().Post("/v1/reports", {{"Authorization", "Bearer " + token}}, body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& token = kShopToken) {
    return client().Get(path, {{"Authorization", "Bearer " + token}});
  }
  std::string rows() { return *folder.scalar("SELECT count(*) FROM tblReportQueue"); }

  quorlin::testing::ProgramFolder folder;
  std::unique_ptr<quorlin::testing::ChildProcess> server;
  std::unique_ptr<gateway::Gateway> gw;
  std::thread serving;
};

// qryTest's rows with `marker` as every Name.
json markedQuery(const std::string& marker) {
  return json::array({{{"name", "qryTest"},
                       {"text", "SELECT ID, '" + marker + "' AS Name, Region, Amount, OrderDate FROM tblTest"}}});
}

// The same, with the queue on SQLite and on PostgreSQL.
class GatewayOnBoth : public GatewayTest, public ::testing::WithParamInterface<quorlin::testing::Backend> {
 protected:
  GatewayOnBoth() : GatewayTest(GetParam()) {}
};

}  // namespace

TEST_F(GatewayTest, RoundTripInEveryFormat) {
  const std::map<std::string, std::string> magic = {{"PDF", "%PDF-"}, {"RTF", "{\\rtf1"},
                                                    {"XLS", "\xD0\xCF\x11\xE0"}, {"RAW", "\xD0\xCF\x11\xE0"},
                                                    {"SNP", std::string("QRLNSNP\0", 8)}, {"HTM", "<!DOCTYPE html>"},
                                                    {"XLSX", "PK\x03\x04"}, {"RAWX", "PK\x03\x04"}};
  for (const formats::ReportFormat& f : formats::kFormats) {
    const std::string code(f.code);
    json body = {{"report", "rptTest"}, {"database", "test"}, {"format", code}};
    if (formats::isRawRows(f.writer)) body["queries"] = json::array({{{"name", "qryTest"}}});
    auto res = post(body);
    ASSERT_TRUE(res) << code;
    ASSERT_EQ(res->status, 200) << code << " " << res->body;
    const json answer = json::parse(res->body);
    ASSERT_EQ(answer["status"], "done") << res->body;
    const std::string file = answer["file"];
    EXPECT_EQ(file.substr(file.size() - f.extension.size()), f.extension);
    auto download = client().Get(answer["download"].get<std::string>());
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << code;
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"" + file + "\"");
    EXPECT_EQ(download->get_header_value("Content-Type"), f.mimeType) << code;
    std::stringstream onDisk;
    onDisk << std::ifstream(folder.reportDir() + "/" + file, std::ios::binary).rdbuf();
    EXPECT_EQ(download->body, onDisk.str()) << code << ": the bytes of the file";
    ASSERT_GT(download->body.size(), 100u) << code;
    if (magic.count(code)) {
      EXPECT_EQ(download->body.substr(0, magic.at(code).size()), magic.at(code)) << code;
    }
    // A part of the file, as a resumed download asks for it.
    auto part = client().Get(answer["download"].get<std::string>(), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206) << code;
    EXPECT_EQ(part->body, onDisk.str().substr(0, 10)) << code;
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-9/" + std::to_string(onDisk.str().size())) << code;
    if (code == "PDF") {
      part = client().Get(answer["download"].get<std::string>(), {{"Range", "bytes=-5"}});
      EXPECT_EQ(part->status, 206);
      EXPECT_EQ(part->body, onDisk.str().substr(onDisk.str().size() - 5));
      part = client().Get(answer["download"].get<std::string>(), {{"Range", "bytes=" + std::to_string(onDisk.str().size()) + "-"}});
      EXPECT_EQ(part->status, 416) << "starts past the end";
      EXPECT_EQ(part->get_header_value("Content-Range"), "bytes */" + std::to_string(onDisk.str().size()));
    }
  }
  EXPECT_EQ(post({{"report", "rptTest"}, {"database", "test"}, {"format", "PDF"}})->status, 200)
      << "the last row is not left waiting";
}

TEST_P(GatewayOnBoth, AcceptedAtOnceThenPolled) {
  auto res = post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}, {"wait", false}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  json answer = json::parse(res->body);
  EXPECT_EQ(answer["status"], "waiting");
  const std::string statusUrl = answer["statusUrl"];
  const std::string id = std::to_string(answer["id"].get<int>());
  // The key to the report is in the download link alone, which only this
  // answer gives; the status is read with the bearer token and the number.
  const std::string download = answer["download"];
  const std::string key = download.substr(download.rfind('/') + 1);
  ASSERT_GE(key.size(), 43u);
  EXPECT_EQ(statusUrl, "/v1/reports/" + id);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (answer["status"] == "waiting" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res = get(statusUrl);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find(key), std::string::npos) << "no status answer holds the key";
    answer = json::parse(res->body);
    EXPECT_EQ(res->status, answer["status"] == "waiting" ? 202 : 200) << res->body;
  }
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(answer.contains("download"));
  auto file = client().Get(download);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body.substr(0, 6), "{\\rtf1");
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/rtf");

  // The status belongs to the client that queued it (and the administrator):
  // another site's token gets what a number nobody queued gets, and the key
  // an earlier version put into status URLs proves nothing.
  const std::string none = "/v1/reports/" + std::to_string(answer["id"].get<int>() + 1000);
  for (const std::string& url : {statusUrl, statusUrl + "?key=" + key, none}) {
    const auto refused = get(url, kOtherToken);
    EXPECT_EQ(refused->status, 404) << url;
    EXPECT_EQ(refused->body.find("rptTest"), std::string::npos) << url << ": " << refused->body;
  }
  EXPECT_EQ(get(none)->status, 404);
  EXPECT_EQ(get(statusUrl + "?key=" + key)->status, 200) << "an earlier status URL still reads, its key ignored";
  EXPECT_EQ(json::parse(get(statusUrl, kAdminToken)->body)["status"], "done");

  const std::string metrics = client().Get("/metrics")->body;
  EXPECT_NE(metrics.find("quorlin_gateway_requests_total{outcome=\"done\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorlin_queue_requests{state=\"waiting\"} 0"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("quorlin_gateway_request_duration_seconds_count 1"), std::string::npos) << metrics;

  const json queue = json::parse(get("/v1/queue")->body);
  EXPECT_EQ(queue["waiting"], 0);
  EXPECT_EQ(queue["done"], 1);
  EXPECT_EQ(queue["requests"][0]["database"], "test");
  EXPECT_EQ(queue["requests"][0]["id"], answer["id"]);
  EXPECT_EQ(queue["requests"][0]["format"], "RTF");
  EXPECT_EQ(queue["requests"][0]["status"], "done");
  const std::string html = get("/v1/queue.html")->body;
  EXPECT_NE(html.find("rptTest"), std::string::npos) << html;
  EXPECT_EQ(html.find(folder.archivePath()), std::string::npos) << html;
  const json api = json::parse(client().Get("/v1/openapi.json")->body);
  for (const char* path : {"/v1/reports", "/v1/reports/{id}", "/v1/files/{token}", "/v1/queue", "/v1/queue.html",
                           "/metrics", "/v1/openapi.json"})
    EXPECT_TRUE(api["paths"].contains(path)) << path;
}

TEST_F(GatewayTest, RefusalsAreClearAndTouchNothing) {
  const json good = {{"report", "rptTest"}, {"database", "test"}, {"format", "PDF"}};
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
    const char* says;
  };
  const std::string tenMegabytes = R"({"report":"rptTest","database":"test","values":[")" +
                                   std::string(10 * 1024 * 1024, 'x') + R"("]})";
  const std::vector<Case> cases = {
      {"no bearer token", [&] { return client().Post("/v1/reports", good.dump(), "application/json"); }, 401, "no bearer token"},
      {"a wrong bearer token", [&] { return post(good, "guess"); }, 401, "not one of this gateway's"},
      {"a database outside the token's list", [&] { return post({{"report", "rptTest"}, {"database", "queue"}}, kOtherToken); }, 403, "'queue'"},
      {"a database nobody configured", [&] { return post({{"report", "rptTest"}, {"database", "/etc/passwd"}}); }, 403, "not one this client"},
      {"bad JSON", [&] { return client().Post("/v1/reports", {{"Authorization", "Bearer " + kShopToken}}, "{\"report\":", "application/json"); }, 400, "not JSON"},
      {"an unknown field", [&] { json b = good; b["file"] = "x"; return post(b); }, 400, "Unknown field 'file'"},
      {"a 10 MB body", [&] { return client().Post("/v1/reports", {{"Authorization", "Bearer " + kShopToken}}, tenMegabytes, "application/json"); }, 413, "max_body_kb"},
      {"a wrong download token", [&] { return client().Get("/v1/files/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"); }, 404, "no report"},
      {"a route that is not there", [&] { return client().Get("/v1/files/../Reportqueue.mdb"); }, 404, "nothing here"},
      {"the queue without a token", [&] { return client().Get("/v1/queue.html"); }, 401, "no bearer token"},
      {"a where condition with the right request", [&] { json b = good; b["where"] = "ID = 1"; return post(b, kReaderToken); }, 403, "needs the right author"},
      {"a query's text with the right request", [&] { json b = good; b["queries"] = markedQuery("x"); return post(b, kReaderToken); }, 403, "needs the right author"},
      {"no rows of the queue", [&] { return get("/v1/queue?rows=0"); }, 400, "rows must be a whole number of 1 or more"},
      {"rows that are no number", [&] { return get("/v1/queue.html?rows=ten"); }, 400, "rows must be a whole number"},
  };
  for (const Case& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.what;
    const json error = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(error.is_object() && error.contains("error")) << c.what << ": " << res->body;
    EXPECT_NE(error["error"].get<std::string>().find(c.says), std::string::npos) << c.what << ": " << res->body;
  }
  EXPECT_EQ(rows(), "0") << "no refusal queued anything";
}

// What HTTP clients and browsers rely on: a 202 says where to poll and
// when, a download carries an entity tag that If-None-Match answers 304,
// and only the listed origins get CORS headers, on preflights and answers.
TEST_F(GatewayTest, HttpManners) {
  auto res = post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}, {"wait", false}}, kReaderToken);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  json answer = json::parse(res->body);
  EXPECT_EQ(res->get_header_value("Location"), answer["statusUrl"]);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
  const std::string download = answer["download"];
  for (int i = 0; i < 6000 && answer["status"] == "waiting"; ++i) {  // a guard against a hang only
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res = get(answer["statusUrl"], kReaderToken);
    answer = json::parse(res->body);
  }
  ASSERT_EQ(answer["status"], "done") << "the right request runs a stored report: " << answer.dump();

  auto file = client().Get(download);
  ASSERT_EQ(file->status, 200);
  const std::string tag = file->get_header_value("ETag");
  ASSERT_EQ(tag.front(), '"') << tag;
  auto same = client().Get(download, {{"If-None-Match", "\"other\", " + tag}});
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->get_header_value("ETag"), tag);
  EXPECT_EQ(client().Get(download, {{"If-None-Match", "W/" + tag}})->status, 304) << "compared weakly";
  EXPECT_EQ(client().Get(download, {{"If-None-Match", "\"other\""}})->status, 200);
  EXPECT_EQ(client().Get(download, {{"Range", "bytes=0-4"}})->get_header_value("ETag"), tag);
  // The same name holding another file: another tag, so no cache keeps the old bytes.
  const std::string path = folder.reportDir() + "/" + answer["file"].get<std::string>();
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(client().Get(download, {{"If-None-Match", tag}})->status, 410) << "a changed file is not served";

  for (const std::string& origin : {kPageOrigin, std::string("https://evil.example"), std::string()}) {
    const bool listed = origin == kPageOrigin;
    httplib::Headers preflight = {{"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "authorization, content-type"}};
    if (!origin.empty()) preflight.emplace("Origin", origin);
    auto pre = client().Options("/v1/reports", preflight);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204) << origin;
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), listed ? origin : "") << origin;
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers").find("Authorization") != std::string::npos, listed);
    httplib::Headers call = {{"Authorization", "Bearer " + kReaderToken}};
    if (!origin.empty()) call.emplace("Origin", origin);
    auto got = client().Get(answer["statusUrl"].get<std::string>(), call);
    EXPECT_EQ(got->get_header_value("Access-Control-Allow-Origin"), listed ? origin : "") << origin;
    EXPECT_EQ(got->get_header_value("Access-Control-Expose-Headers").find("Location") != std::string::npos, listed);
  }
  EXPECT_EQ(client().Options("/v1/nothing")->status, 404);
}

// The catalog of the sample database, with one report more that takes
// values, imported through the program: its definition's parameters are
// checked as it is imported, and the catalog gives what a form needs.
TEST_F(GatewayTest, CatalogOfTheSampleDatabase) {
  const std::string sales = folder.folder() + "/sales.sqlite";
  std::filesystem::copy_file(QUORLIN_SAMPLE_DB, sales);
  const auto import = [&](const std::string& parameters, const std::string& source) {
    std::ofstream(folder.folder() + "/rptPrepared.json")
        << R"({"name": "rptPrepared", "caption": "Prepared sales", "recordSource": "qrySales", "parameters": )"
        << parameters << R"(, "detail": {"height": 300, "controls": [{"type": "textBox", "name": "txtFor",
             "width": 4000, "controlSource": ")" << source << R"("}]}})";
    return quorlin::testing::runProgram({QUORLIN_TOOL, "report", "import", sales, folder.folder() + "/rptPrepared.json"});
  };
  for (const auto& [parameters, says] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"value": "P11"}])", "parameters[0].value must name one of the request's values, P1 to P10"},
           {R"([{"value": "P1"}, {"value": "p1"}])", "parameters[1].value names P1 a second time"},
           {R"([{"value": "P2", "kind": "money"}])", "parameters[0].kind must be one of"},
           {R"({"value": "P1"})", "parameters must be a list"}}) {
    const auto refused = import(parameters, "=[P1]");
    EXPECT_NE(refused.status, 0) << parameters;
    EXPECT_NE(refused.err.find(says), std::string::npos) << parameters << ": " << refused.err;
  }
  const auto imported = import(R"([{"value": "P1", "caption": "Prepared for"}, {"value": "P3", "caption": "From", "kind": "date"}])",
                               "=[P1] & [P2] & [P3]");
  ASSERT_EQ(imported.status, 0) << imported.err;
  stopGateway();
  std::ofstream(folder.folder() + "/quorlin.conf")
      << "[http]\nlisten=127.0.0.1:0\n[databases]\nsales=" << sales << "\ntest=" << folder.archivePath()
      << "\nbroken=" << folder.folder() << "/no-such.sqlite\n[tokens]\nshop=sha256:" << gateway::tokenSha256(kShopToken)
      << " sales,broken request\nother=sha256:" << gateway::tokenSha256(kOtherToken) << " test\n";
  startGateway();

  EXPECT_EQ(json::parse(get("/v1/databases")->body),
            json::parse(R"({"databases": [{"name": "broken", "reports": "/v1/databases/broken/reports"},
                                          {"name": "sales", "reports": "/v1/databases/sales/reports"}]})"));
  auto res = get("/v1/databases/sales/reports");
  ASSERT_EQ(res->status, 200) << res->body;
  const json expected = json::parse(R"({"database": "sales", "reports": [
    {"name": "rptCustomerOrderLines", "title": "Order lines of a customer", "queries": ["qrySales"], "values": []},
    {"name": "rptCustomerOrders", "title": "Orders by Customer", "queries": ["qryCustomers", "qrySales"], "values": []},
    {"name": "rptCustomers", "title": "Customer List", "queries": ["qryCustomers"], "values": []},
    {"name": "rptPrepared", "title": "Prepared sales", "queries": ["qrySales"], "values": [
      {"name": "P1", "caption": "Prepared for", "kind": "text", "described": true},
      {"name": "P2", "caption": "P2", "kind": "text", "described": false},
      {"name": "P3", "caption": "From", "kind": "date", "described": true}]},
    {"name": "rptSales", "title": "Sales by Region and Month", "queries": ["qrySales"], "values": []}]})");
  EXPECT_EQ(json::parse(res->body), expected) << res->body;

  res = get("/v1/databases/test/reports");
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(json::parse(res->body)["error"], "The database 'test' is not one this client may name.");
  EXPECT_EQ(get("/v1/databases/test/reports", kOtherToken)->status, 200);
  res = get("/v1/databases/broken/reports");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body.find(folder.folder()), std::string::npos) << res->body;
  EXPECT_EQ(get("/v1/databases/sales/reports", "guess")->status, 401);
}

TEST_F(GatewayTest, AnswersShowNoServerPaths) {
  // The server refuses a queue as a request's database, naming its path.
  auto res = post({{"report", "rptTest"}, {"database", "queue"}, {"format", "PDF"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["status"], "failed");
  const std::string error = answer["error"];
  EXPECT_EQ(error.rfind("Report Error: The database [database queue] is a report queue", 0), 0u) << error;
  EXPECT_NE(folder.scalar("SELECT ErrorMessage FROM tblReportQueue").value_or("").find(folder.folder()),
            std::string::npos)
      << "the queue keeps the real text";
  for (const std::string& path : {answer["statusUrl"].get<std::string>(), std::string("/v1/queue"),
                                 std::string("/v1/queue.html")}) {
    const std::string body = get(path)->body;
    EXPECT_EQ(body.find(folder.folder()), std::string::npos) << path << ": " << body;
    EXPECT_NE(body.find("[database queue]"), std::string::npos) << path << ": " << body;
  }
}

TEST_F(GatewayTest, ARecycledFileIsNoLongerServed) {
  auto res = post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}});
  ASSERT_TRUE(res);
  const json answer = json::parse(res->body);
  ASSERT_EQ(answer["status"], "done") << res->body;
  const std::string download = answer["download"];
  ASSERT_EQ(client().Get(download)->status, 200);
  // Another request's report under the same name, written as the engine
  // writes: a new file renamed over the old.
  const std::string file = folder.reportDir() + "/" + answer["file"].get<std::string>();
  std::ofstream(file + ".next") << "{\\rtf1 another visitor's report}";
  std::filesystem::rename(file + ".next", file);
  res = client().Get(download);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410) << res->body;
  EXPECT_EQ(res->body.find("another visitor"), std::string::npos);
  std::filesystem::remove(file);
  EXPECT_EQ(client().Get(download)->status, 410) << "removed (keep_hours)";
}

TEST_F(GatewayTest, EachSiteSeesOnlyItsOwnRequests) {
  const json shop = json::parse(post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}})->body);
  ASSERT_EQ(shop["status"], "done") << shop.dump();
  // A page of another site, through the client library, on a database the
  // gateway does not know: its error names the path.
  const std::string payroll = "/srv/payroll/secret-payroll-2027.sqlite";
  const std::string failed = client::CTamsek().MakeReport(folder.queuePath(), payroll, "rptPayroll", "", "", "PDF");
  ASSERT_EQ(failed.rfind(client::kReportErrorPrefix, 0), 0u) << failed;
  ASSERT_NE(folder.scalar("SELECT ErrorMessage FROM tblReportQueue WHERE ReportName='rptPayroll'").value_or("").find(payroll),
            std::string::npos);
  const json hr = json::parse(post({{"report", "rptTest"}, {"database", "test"}, {"format", "HTM"}}, kOtherToken)->body);
  ASSERT_EQ(hr["status"], "done") << hr.dump();
  const std::string shopFile = shop["file"], hrFile = hr["file"];

  // hr's token: its own request in every form, nothing of shop's or the page's.
  const json queue = json::parse(get("/v1/queue", kOtherToken)->body);
  ASSERT_EQ(queue["requests"].size(), 1u) << queue.dump();
  EXPECT_EQ(queue["requests"][0]["id"], hr["id"]);
  EXPECT_EQ(queue["requests"][0]["file"], hrFile);
  const std::string html = get("/v1/queue.html", kOtherToken)->body;
  EXPECT_NE(html.find(hrFile), std::string::npos) << html;
  const std::string shopStatus = get(shop["statusUrl"], kOtherToken)->body;
  for (const std::string& body : {queue.dump(), html, shopStatus}) {
    for (const std::string& theirs : {shopFile, std::string("rptPayroll"), std::string("payroll")})
      EXPECT_EQ(body.find(theirs), std::string::npos) << theirs << " in " << body;
    EXPECT_EQ(body.find(folder.folder()), std::string::npos) << body;
  }

  // The administrator sees all three, the unknown database hidden alike in
  // the JSON and the HTML.
  const json all = json::parse(get("/v1/queue", kAdminToken)->body);
  ASSERT_EQ(all["requests"].size(), 3u) << all.dump();
  const json& page = all["requests"][1];
  EXPECT_EQ(page["report"], "rptPayroll");
  EXPECT_TRUE(page["database"].is_null());
  EXPECT_NE(page["error"].get<std::string>().find("[database]"), std::string::npos) << page.dump();
  const std::string allHtml = get("/v1/queue.html", kAdminToken)->body;
  for (const std::string& shown : {shopFile, hrFile, std::string("rptPayroll"), std::string("[database]")})
    EXPECT_NE(allHtml.find(shown), std::string::npos) << shown << " in " << allHtml;
  for (const std::string& body : {all.dump(), allHtml}) {
    EXPECT_EQ(body.find(payroll), std::string::npos) << body;
    EXPECT_EQ(body.find(folder.folder()), std::string::npos) << body;
  }
}

// A request completed by a server of an earlier version comes with no note
// of its file: the link is served only when this gateway saw it complete.
TEST_F(GatewayTest, AFileNoServerNotedIsServedOnlyIfTheGatewaySawItMade) {
  const json seen = json::parse(post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}})->body);
  ASSERT_EQ(seen["status"], "done") << seen.dump();
  stopGateway();
  // Queued, then completed while no gateway ran.
  const std::string unseen = client::CTamsek().MakeReport(folder.queuePath(), folder.archivePath(), "rptTest", "", "", "HTM");
  ASSERT_EQ(unseen.rfind("Report", 0), 0u) << unseen;
  // No server runs while the gateway does, so the request completes only
  // once the gateway has stopped (the gateway looks after every commit).
  server->stop();
  startGateway();
  const json queued = json::parse(post({{"report", "rptTest"}, {"database", "test"}, {"format", "XLS"},
                                        {"wait", false}})->body);
  stopGateway();
  server = std::make_unique<quorlin::testing::ChildProcess>(
      std::vector<std::string>{folder.folder() + "/Reports"},
      std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                         {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  const std::string complete = "SELECT Complete FROM tblReportQueue WHERE Sequence=" + std::to_string(queued["id"].get<int>());
  while (folder.scalar(complete) != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(folder.scalar(complete), "1");
  folder.anyQueue().exec("DELETE FROM quorlin_report_files");
  startGateway();

  EXPECT_EQ(client().Get(seen["download"].get<std::string>())->status, 200) << "the gateway's own note vouches";
  const auto res = client().Get(queued["download"].get<std::string>());
  EXPECT_EQ(res->status, 410) << res->body;
  EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("noted no identity"), std::string::npos) << res->body;

  // The store of a gateway of an earlier version noted every file at its
  // first look, after restarts too: its notes vouch for nothing.
  stopGateway();
  const std::string store = folder.folder() + "/Gateway.sqlite";
  std::filesystem::remove(store);
  const std::string file = folder.reportDir() + "/" + seen["file"].get<std::string>();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    // Queued and completed just now: a record of long ago is removed at the
    // gateway's start ([http] keep_days).
    const std::string now = std::to_string(std::time(nullptr));
    sqlite::Database old(store, sqlite::OpenMode::Create);
    old.exec("CREATE TABLE gateway_requests (TokenSha256 TEXT PRIMARY KEY, Sequence INTEGER NOT NULL,"
             " Client TEXT NOT NULL, DatabaseName TEXT NOT NULL, Report TEXT NOT NULL, Format TEXT NOT NULL,"
             " Submitted REAL NOT NULL, Status INTEGER NOT NULL DEFAULT 0, ReportFile TEXT, Error TEXT,"
             " FileSize INTEGER, FileMtimeNs INTEGER, FileInode INTEGER, FileDevice INTEGER, Completed REAL)");
    old.exec("INSERT INTO gateway_requests VALUES ('" + gateway::tokenSha256("an-old-link") + "', " +
             std::to_string(seen["id"].get<int>()) + ", 'shop', 'test', 'rptTest', 'RTF', " + now + ", 1, '" +
             seen["file"].get<std::string>() + "', NULL, " + std::to_string(st.st_size) + ", " +
             std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + ", " +
             std::to_string(st.st_ino) + ", " + std::to_string(st.st_dev) + ", " + now + ")");
  }
  startGateway();
  EXPECT_EQ(client().Get("/v1/files/an-old-link")->status, 410);
  EXPECT_EQ(post({{"report", "rptTest"}, {"database", "test"}, {"format", "PDF"}})->status, 200)
      << "the store of the earlier version goes on";
}

TEST_F(GatewayTest, AHundredConcurrentCallersEachGetTheirOwnFile) {
  constexpr int kCallers = 100;
  std::vector<std::thread> callers;
  std::vector<std::string> failures(kCallers);
  std::atomic<int> ok = 0;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      const std::string marker = "caller-" + std::to_string(i) + "-";
      auto res = post({{"report", "rptTest"}, {"database", "test"}, {"format", "HTM"}, {"queries", markedQuery(marker)}});
      if (!res) return void(failures[i] = "no answer: " + httplib::to_string(res.error()));
      if (res->status != 200) return void(failures[i] = res->body);
      const json answer = json::parse(res->body);
      if (answer["status"] != "done") return void(failures[i] = res->body);
      auto file = client().Get(answer["download"].get<std::string>());
      if (!file || file->status != 200) return void(failures[i] = "no file");
      for (int other = 0; other < kCallers; ++other)
        if (other != i && file->body.find("caller-" + std::to_string(other) + "-") != std::string::npos)
          return void(failures[i] = "holds the report of caller " + std::to_string(other));
      if (file->body.find(marker) == std::string::npos) return void(failures[i] = "holds no report of its own");
      ++ok;
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(failures[i], "") << "caller " << i;
  EXPECT_EQ(ok, kCallers);
}

namespace {

// quorlin serve on a folder, as sites run it, from the moment it answers.
class ServedGateway {
 public:
  ServedGateway(const quorlin::testing::ProgramFolder& folder, int port)
      : process_({QUORLIN_TOOL, "serve", "--folder", folder.folder()}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (quorlin::testing::httpGet(port, "/metrics", 1).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int stop() { return process_.stop(); }

 private:
  quorlin::testing::ChildProcess process_;
};

}  // namespace

// Shop's request completes while the gateway is down, a request of hr takes
// its file's name, the gateway starts again: shop's link answers 410 and
// hands out nothing of hr's report. A link whose file stands survives the
// restarts.
TEST(GatewayRestarts, ALinkServesOnlyTheFileMadeForItsRequest) {
  quorlin::testing::ProgramFolder folder;
  const int port = quorlin::testing::freeLoopbackPort();
  std::ofstream(folder.folder() + "/quorlin.conf")
      << "[http]\nlisten=127.0.0.1:" << port << "\nwait_seconds=600\n[databases]\ntest=" << folder.archivePath()
      << "\n[tokens]\nshop=sha256:" << gateway::tokenSha256(kShopToken) << " test\n";
  quorlin::testing::startReportsServer(folder)->stop();  // lays out the folder
  auto startServer = [&] {
    return std::make_unique<quorlin::testing::ChildProcess>(
        std::vector<std::string>{folder.folder() + "/Reports"},
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}});
  };
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(660);
  quorlin::testing::recordAnswers(http);
  auto post = [&](const json& body) {
    auto res = http.Post("/v1/reports", {{"Authorization", "Bearer " + kShopToken}}, body.dump(), "application/json");
    return res ? json::parse(res->body) : json();
  };

  json shop;
  {
    ServedGateway gateway(folder, port);
    shop = post({{"report", "rptTest"}, {"database", "test"}, {"format", "HTM"}, {"queries", markedQuery("SHOP-ROW-")},
                 {"wait", false}});
    ASSERT_EQ(shop["status"], "waiting") << shop.dump();
  }
  const int id = shop["id"];
  const std::string name = "Report" + std::to_string(id % 200) + ".HTM";
  auto server = startServer();
  // As if 199 requests had come between: hr's request, made after shop's,
  // gets shop's file name.
  folder.anyQueue().exec("UPDATE tblReportQueue_ID SET NextCounter=" + std::to_string(id + 200));
  ASSERT_EQ(client::CTamsek().MakeReport(folder.queuePath(), folder.archivePath(), "rptTest", "qryTest",
                                         "SELECT ID, 'HR-SECRET-ROW-' AS Name, Region, Amount, OrderDate FROM tblTest",
                                         "HTM"),
            name);
  ASSERT_EQ(folder.scalar("SELECT ReportFile FROM tblReportQueue WHERE Sequence=" + std::to_string(id)), name);
  std::stringstream onDisk;
  onDisk << std::ifstream(folder.reportDir() + "/" + name).rdbuf();
  ASSERT_NE(onDisk.str().find("HR-SECRET-ROW-"), std::string::npos) << "the name holds hr's report now";

  std::optional<ServedGateway> gateway(std::in_place, folder, port);
  auto res = http.Get(shop["download"].get<std::string>());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410) << res->body;
  EXPECT_EQ(res->body.find("HR-SECRET"), std::string::npos) << res->body;
  EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("another request's report"), std::string::npos)
      << res->body;

  const json kept = post({{"report", "rptTest"}, {"database", "test"}, {"format", "HTM"}, {"queries", markedQuery("SHOP-KEPT-")}});
  ASSERT_EQ(kept["status"], "done") << kept.dump();
  for (int restart = 0; restart < 2; ++restart) {
    res = http.Get(kept["download"].get<std::string>());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_NE(res->body.find("SHOP-KEPT-"), std::string::npos);
    gateway.reset();
    gateway.emplace(folder, port);
  }
}

INSTANTIATE_TEST_SUITE_P(BothQueues, GatewayOnBoth,
                         ::testing::Values(quorlin::testing::Backend::Sqlite, quorlin::testing::Backend::Postgres),
                         [](const auto& info) { return quorlin::testing::backendName(info.param); });

// Housekeeping at the gateway's start: the records of requests completed
// longer ago than [http] keep_days go, each with its file while that is
// still the request's own (a later request's file under the name stays);
// a newer record and its file stay; one line in the log says so.
TEST_F(GatewayTest, OldRecordsGoWithTheirOwnFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    const json answer = json::parse(post({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}})->body);
    ASSERT_EQ(answer["status"], "done") << answer.dump();
    files.push_back(folder.reportDir() + "/" + answer["file"].get<std::string>());
  }
  stopGateway();
  const std::string store = folder.folder() + "/" + gateway::kStoreFileName;
  const auto records = [&] {
    sqlite::Database db(store);
    auto st = db.prepare("SELECT count(*) FROM gateway_requests");
    st.step();
    return st.int64(0);
  };
  {
    sqlite::Database db(store);
    db.exec("UPDATE gateway_requests SET Completed = Completed - 31 * 86400 WHERE ReportFile IN ('" +
            std::filesystem::path(files[0]).filename().string() + "', '" +
            std::filesystem::path(files[1]).filename().string() + "')");
  }
  // The second name came round to another request's report.
  std::ofstream(files[1] + ".next") << "{\\rtf1 another request's report}";
  std::filesystem::rename(files[1] + ".next", files[1]);

  ::testing::internal::CaptureStderr();
  startGateway();
  for (int i = 0; i < 6000 && records() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stopGateway();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(records(), 1);
  EXPECT_FALSE(std::filesystem::exists(files[0])) << "the request's own file went with its record";
  EXPECT_TRUE(std::filesystem::exists(files[1])) << "another request's file under the name stays";
  EXPECT_TRUE(std::filesystem::exists(files[2]));
  EXPECT_NE(log.find("quorlin serve: removed 2 records of requests completed more than 30 days ago ([http] keep_days) "
                     "from Gateway.sqlite, with 1 report file they named\n"),
            std::string::npos)
      << log;
}
