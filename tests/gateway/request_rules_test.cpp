// The body rules of POST /v1/reports and the token store of quorlin.conf,
// without a socket.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gateway/download.h"
#include "gateway/redact.h"
#include "gateway/report_request.h"
#include "gateway/tokens.h"
#include "tests/client/client_fixture.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using gateway::ReportRequest;

namespace {

std::string refusal(const std::string& body, const std::string& delimiter = "|") {
  auto parsed = gateway::parseReportRequest(body, delimiter);
  const std::string* text = std::get_if<std::string>(&parsed);
  return text ? *text : "";
}

}  // namespace

TEST(ReportRequestRules, RefusalsSayWhatIsWrong) {
  struct Case {
    const char* body;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {"{", "The body is not JSON in UTF-8: it ends before its JSON does, after byte 1."},
           {R"({"report":"r",})", "The body is not JSON in UTF-8: it goes wrong at byte 15."},
           {"{\"report\":\"\xff\"}", "goes wrong at byte 12"},
           {R"({"report":"r","database":"d","waitSeconds":1e999})", "a number out of range: larger than any"},
           {"[]", "must be a JSON object"},
           {R"({"report":"r"})", "'database' is missing"},
           {R"({"report":"","database":"d"})", "'report' must not be empty"},
           {R"({"report":"r","database":"d","path":"/etc/passwd"})", "Unknown field 'path'"},
           {R"({"report":"r","database":"d","format":"pdf"})", "'pdf' is not one of PDF"},
           {R"({"report":"r","database":"d","format":1})", "'format' must be a text"},
           {R"({"report":"r","database":"d","values":["1","2","3","4","5","6","7","8","9","10","11"]})", "At most 10"},
           {R"({"report":"r","database":"d","values":[1]})", "Each of 'values' must be a text"},
           {R"({"report":"r","database":"d","queries":[{"name":"a","text":"x"},{"name":"b"}]})", "every entry"},
           {R"({"report":"r","database":"d","queries":[{"name":"a","sql":"x"}]})", "Unknown field 'queries[0].sql'"},
           {R"({"report":"r","database":"d","queries":[{"name":"a|b"}]})", "query delimiter '|'"},
           {R"({"report":"r","database":"d","queries":[{"name":"a","text":"x|y"}]})", "query delimiter"},
           {R"({"report":"r","database":"d","queries":[{"name":"a","text":"x"}],"where":"y=1"})", "cannot go together"},
           {R"({"report":"r","database":"d","waitSeconds":0})", "above 0"},
           {R"({"report":"r","database":"d","wait":"no"})", "true or false"},
           // Filters: the condition as the caller wrote it, never the
           // parentheses the server puts around it.
           {R"({"report":"r","database":"d","where":"Region='East"})", "'where' opens a quote (') at character 8 that it does not close"},
           {R"({"report":"r","database":"d","where":"Name='O''Hara"})", "'where' opens a quote (')"},
           {R"({"report":"r","database":"d","where":"[Region='East'"})", "'where' opens a bracket ([)"},
           {R"({"report":"r","database":"d","where":"(a=1 OR b=2"})", "'where' opens 1 '(' that it does not close"},
           {R"({"report":"r","database":"d","where":"a=1) OR (1=1"})", "'where' has a ')' at character 4 that closes nothing"},
           // The rows of a query, without a query.
           {R"({"report":"r","database":"d","format":"CSV"})", "The format 'CSV' writes the rows of one saved query: name it in 'queries'."},
           {R"({"report":"r","database":"d","format":"RAW","queries":[]})", "'RAW' writes the rows of one saved query"},
       }) {
    const std::string text = refusal(c.body);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.body << " -> " << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  }
}

TEST(ReportRequestRules, FieldsBecomeTheQueueRequest) {
  auto parsed = gateway::parseReportRequest(
      R"({"report":"rptSales","database":"sales","format":"RTF","values":["a","b"],"waitSeconds":2.5,"wait":false,
          "queries":[{"name":"qryA","text":"SELECT 1"},{"name":"qryB","text":"SELECT 2"}]})",
      ";");
  ASSERT_TRUE(std::holds_alternative<ReportRequest>(parsed)) << std::get<std::string>(parsed);
  const ReportRequest& r = std::get<ReportRequest>(parsed);
  EXPECT_EQ(r.queryName, "qryA;qryB") << "joined by the server's delimiter";
  EXPECT_EQ(r.queryText, "SELECT 1;SELECT 2");
  EXPECT_EQ(r.values[0], "a");
  EXPECT_EQ(r.values[2], "");
  EXPECT_EQ(r.waitSeconds, 2.5);
  EXPECT_FALSE(r.wait);

  parsed = gateway::parseReportRequest(R"({"report":"r","database":"d","queries":[{"name":"qryOrders"}],"where":"[Region]='East'"})", "|");
  const ReportRequest& filtered = std::get<ReportRequest>(parsed);
  EXPECT_EQ(filtered.format, "PDF") << "the default";
  EXPECT_EQ(filtered.queryName, "qryOrders");
  EXPECT_EQ(filtered.queryText, "WHERE [Region]='East'") << "the queue's one spelling of a filter";
  // The word WHERE is taken as everywhere else a filter is written; a name
  // that begins with it is not the word.
  for (const auto& [where, queued] : std::vector<std::pair<std::string, std::string>>{
           {"WHERE [Region]='East'", "WHERE  [Region]='East'"},
           {"  where Name='It''s (here'", "WHERE  Name='It''s (here'"},
           {"Wherehouse=1", "WHERE Wherehouse=1"},
           {"WHERE", ""},
           {"", ""}}) {
    parsed = gateway::parseReportRequest(R"({"report":"r","database":"d","where":)" + nlohmann::json(where).dump() + "}", "|");
    ASSERT_TRUE(std::holds_alternative<ReportRequest>(parsed)) << where << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<ReportRequest>(parsed).queryText, queued) << where;
  }
  EXPECT_NE(refusal(R"({"report":"r","database":"d","queries":[{"name":"a"},{"name":"b"}]})", "").find("At most 1"),
            std::string::npos)
      << "with no delimiter two queries cannot be told apart";
}

TEST(DownloadRule, ARangeHeaderAsksForOnePartOrTheWholeFile) {
  struct Case {
    const char* header;
    std::optional<gateway::ByteRange> part;  // of a file of 100 bytes
  };
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {"bytes=0-9", gateway::ByteRange{0, 10, true}},
           {"bytes=90-", gateway::ByteRange{90, 10, true}},
           {"bytes=-5", gateway::ByteRange{95, 5, true}},
           {"bytes=-500", gateway::ByteRange{0, 100, true}},
           {"bytes=50-500", gateway::ByteRange{50, 50, true}},
           {"bytes=100-", gateway::ByteRange{0, 0, false}},
           {"bytes=-0", gateway::ByteRange{0, 0, false}},
           {"bytes=0-1,5-6", std::nullopt},
           {"bytes=9-0", std::nullopt},
           {"items=0-9", std::nullopt},
           {"bytes=x-9", std::nullopt},
       }) {
    const auto got = gateway::requestedRange(c.header, 100);
    ASSERT_EQ(got.has_value(), c.part.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->first, c.part->first) << c.header;
      EXPECT_EQ(got->length, c.part->length) << c.header;
      EXPECT_EQ(got->satisfiable, c.part->satisfiable) << c.header;
    }
  }
}

TEST(ClientTokens, AddedBesideEveryOtherLineAndOncePerName) {
  quorlin::testing::TempDir dir;
  const std::string before = "# site settings\n[limits]\nseconds=60\n\n[tokens]\n; keep me\nold=sha256:" +
                             std::string(64, 'a') + " *\n\n[http]\nlisten=127.0.0.1:9000\n";
  std::ofstream(dir.file("quorlin.conf")) << before;
  const std::string token = gateway::addClientToken(dir.path(), "shop", {"sales", "hr"});
  EXPECT_GE(token.size(), 43u) << "256 bits";
  std::stringstream after;
  after << std::ifstream(dir.file("quorlin.conf")).rdbuf();
  const config::Config c = config::loadConfig(dir.path());
  // Its callback secret is kept itself (a signature needs it), in a section of its own.
  ASSERT_EQ(c.callbackSecrets.count("shop"), 1u);
  EXPECT_EQ(c.callbackSecrets.at("shop").size(), 64u) << "256 bits, hex";
  EXPECT_EQ(after.str(), "# site settings\n[limits]\nseconds=60\n\n[tokens]\n; keep me\nold=sha256:" +
                             std::string(64, 'a') + " *\nshop=sha256:" + gateway::tokenSha256(token) +
                             " sales,hr\n\n[http]\nlisten=127.0.0.1:9000\n\n[callback_secrets]\nshop=" +
                             c.callbackSecrets.at("shop") + "\n");
  const std::string renewed = gateway::setCallbackSecret(dir.path(), "shop");
  std::stringstream renewedText;
  renewedText << std::ifstream(dir.file("quorlin.conf")).rdbuf();
  EXPECT_EQ(renewedText.str(), after.str().substr(0, after.str().size() - 65) + renewed + "\n")
      << "a new secret replaces the old";
  ASSERT_EQ(c.clients.size(), 2u);
  EXPECT_EQ(c.clients[1].tokenSha256, gateway::tokenSha256(token));
  EXPECT_EQ(c.problems, std::vector<std::string>{});

  EXPECT_THROW(gateway::addClientToken(dir.path(), "shop", {"sales"}), std::runtime_error);
  EXPECT_THROW(gateway::addClientToken(dir.path(), "a b", {"sales"}), std::runtime_error);
  EXPECT_THROW(gateway::addClientToken(dir.path(), "x", {"sales hr"}), std::runtime_error);
  EXPECT_NE(gateway::addClientToken(dir.path(), "next", {"*"}), token);

  // An administrator's line ends in the flag; lines without it, older ones
  // included, stay plain clients, and a database named "admin" is a name.
  for (const config::HttpClient& client : config::loadConfig(dir.path()).clients) EXPECT_FALSE(client.admin()) << client.name;
  quorlin::testing::TempDir admins;
  gateway::addClientToken(admins.path(), "ops", {"*"}, config::Right::Admin);
  {
    std::stringstream text;
    text << std::ifstream(admins.file("quorlin.conf")).rdbuf();
    std::ofstream(admins.file("quorlin.conf"))
        << "[tokens]\nnamed=sha256:" << std::string(64, 'b') << " sales, admin\n" << text.str().substr(text.str().find("[tokens]\n") + 9);
  }
  std::map<std::string, config::HttpClient> clients;
  for (const config::HttpClient& client : config::loadConfig(admins.path()).clients) clients[client.name] = client;
  EXPECT_TRUE(clients.at("ops").admin());
  EXPECT_EQ(clients.at("ops").databases, std::vector<std::string>{"*"});
  EXPECT_FALSE(clients.at("named").admin());
  EXPECT_EQ(clients.at("named").databases, (std::vector<std::string>{"sales", "admin"}));
}

// Rights as `quorlin token` writes them and the gateway reads them: each
// [tokens] line's right (older lines keep theirs), listed and removed by
// name, every other line kept, the file left 0640.
TEST(ClientTokens, RightsListedAndRemovedThroughTheProgram) {
  quorlin::testing::TempDir dir;
  const std::string old = "old=sha256:" + std::string(64, 'a') + " sales\nops=sha256:" + std::string(64, 'c') +
                          " * admin\n";
  std::ofstream(dir.file("quorlin.conf")) << "[databases]\nsales=/srv/sales.sqlite\n\n[tokens]\n" << old;
  const auto quorlin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QUORLIN_TOOL);
    args.insert(args.end(), {"--folder", dir.path()});
    return quorlin::testing::runProgram(args);
  };
  for (const char* right : {"request", "author"})
    EXPECT_EQ(quorlin({"token", "add", std::string("as-") + right, "--databases", "sales", "--right", right}).status, 0);
  EXPECT_EQ(quorlin({"token", "add", "x", "--databases", "sales", "--right", "owner"}).status, 2)
      << "a right that is none";
  auto listed = quorlin({"token", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "as-author\tauthor\tsales\nas-request\trequest\tsales\nold\tauthor\tsales\nops\tadmin\t*\n")
      << "by name";
  std::map<std::string, config::HttpClient> clients;
  for (const config::HttpClient& c : config::loadConfig(dir.path()).clients) clients[c.name] = c;
  EXPECT_FALSE(clients.at("as-request").may(config::Right::Author));
  EXPECT_TRUE(clients.at("old").may(config::Right::Author)) << "a line without a right keeps its meaning";
  EXPECT_FALSE(clients.at("old").admin());
  EXPECT_TRUE(clients.at("ops").admin());

  auto removed = quorlin({"token", "remove", "as-request"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(quorlin({"token", "list"}).out, "as-author\tauthor\tsales\nold\tauthor\tsales\nops\tadmin\t*\n");
  removed = quorlin({"token", "remove", "nobody"});
  EXPECT_NE(removed.status, 0);
  EXPECT_NE(removed.err.find("has no client 'nobody'"), std::string::npos) << removed.err;
  std::stringstream text;
  text << std::ifstream(dir.file("quorlin.conf")).rdbuf();
  EXPECT_EQ(text.str().rfind("[databases]\nsales=/srv/sales.sqlite\n\n[tokens]\n" + old, 0), 0u) << text.str();
  EXPECT_EQ(text.str().find("as-request"), std::string::npos) << "its callback secret went with its token: " << text.str();
  EXPECT_NE(text.str().find("as-author="), text.str().rfind("as-author=")) << "the others keep theirs";
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("quorlin.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Which file a done request's link may serve, from the server's note for
// its file name and the gateway's own.
TEST(DownloadRule, OnlyAFileSomeoneVouchesForAsTheRequests) {
  const queuedb::FileIdentity made{120, 1'700'000'000'000'000'001, 77}, other{120, 1'700'000'000'000'000'002, 78};
  struct Case {
    const char* what;
    std::optional<queuedb::RecordedFile> note;
    std::optional<queuedb::FileIdentity> seen;  // the gateway's own note
    gateway::FileVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"the server's note for this request", queuedb::RecordedFile{42, made}, std::nullopt, gateway::FileVerdict::Serve},
      {"both notes agree", queuedb::RecordedFile{42, made}, made, gateway::FileVerdict::Serve},
      {"the name is another request's now", queuedb::RecordedFile{45, other}, std::nullopt,
       gateway::FileVerdict::Replaced},
      {"another request's, though the gateway saw this one", queuedb::RecordedFile{45, made}, made,
       gateway::FileVerdict::Replaced},
      {"replaced between the server's note and the gateway's", queuedb::RecordedFile{42, made}, other,
       gateway::FileVerdict::Replaced},
      {"an earlier server, the gateway saw it complete", std::nullopt, made, gateway::FileVerdict::Serve},
      {"an earlier server, nobody saw it complete", std::nullopt, std::nullopt, gateway::FileVerdict::Unvouched},
  };
  for (const Case& c : cases) {
    gateway::GatewayRequest r;
    r.sequence = 42;
    r.status = gateway::RequestStatus::Done;
    r.reportFile = "Report42.CSV";
    r.file = c.seen;
    const gateway::FileCheck check = gateway::checkFile(r, c.note);
    EXPECT_EQ(check.verdict, c.verdict) << c.what;
    if (c.verdict == gateway::FileVerdict::Serve) {
      EXPECT_EQ(check.identity, made) << c.what;
    }
  }
}

TEST(PathRedactor, APostgresqlDatabaseIsLabelledAlsoWithoutItsPassword) {
  gateway::PathRedactor redact;
  redact.add("postgresql://reporter:s3cret@db.example/sales?sslmode=require&password=x", "[database sales]");
  // The queue's status table and the engine's messages show the URI with
  // its password hidden; that form names the database all the same.
  EXPECT_EQ(redact.html("<td>postgresql://reporter:***@db.example/sales?sslmode=require&amp;password=***</td>"),
            "<td>[database sales]</td>");
  EXPECT_EQ(redact("Cannot open postgresql://reporter:***@db.example/sales?sslmode=require&password=***."),
            "Cannot open [database sales].");
  EXPECT_EQ(redact("at postgresql://reporter:s3cret@db.example/sales?sslmode=require&password=x"),
            "at [database sales]");
}
