// quorlin serve and quorlin token add, list and remove: the HTTP gateway and its clients.
#include <iostream>
#include <optional>
#include <stdexcept>

#include "config/config.h"
#include "gateway/gateway.h"
#include "gateway/tokens.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

// Registers the serve and token commands, which both work on one program folder and its
// quorlin.conf. Each copies its arguments, lets takeProgramFolder pull the folder out, and only
// then judges what is left. serve hands over to the gateway unless the settings forbid a start;
// token reads the clients through config::loadConfig but leaves changes to the gateway's token
// functions. Explanations go to stderr, so stdout carries nothing but a listing, a token or a
// secret.
const Registration serveCommand({
    "serve",
    "  quorlin serve [--folder DIR]\n"
    "      the HTTP gateway to DIR's queue, as [http] of DIR/quorlin.conf says (DIR:\n"
    "      the folder of this program); stops on SIGTERM or SIGINT",
    [](const std::vector<std::string>& given) {
      // A copy, because takeProgramFolder removes what it uses from the list and the given
      // arguments are const.
      std::vector<std::string> args = given;
      const std::string folder = takeProgramFolder(args);
      if (!args.empty()) throw UsageError("serve: unexpected argument '" + args[0] + "'");
      // The gateway tells the file's other problems itself as it starts.
      if (const config::Config c = config::loadConfig(folder); c.mustNotStart) {
        // gateway::serve is not reached on this path, so the problems have to be printed here or
        // they would go untold. The refusal follows them, and the settings exit code lets a caller
        // tell this from other failures.
        for (const std::string& problem : c.problems) std::cerr << "quorlin serve: " << problem << "\n";
        std::cerr << "quorlin serve: " << config::startRefusal(folder) << "\n";
        return config::kExitSettings;
      }
      return gateway::serve(folder);
    }});

// "request", "author" or "admin".
config::Right rightNamed(const std::string& word) {
  // The index of the matching word becomes the enum value, so kRightNames must stay in the order
  // of config::Right's values. The comparison is exact: "Admin" matches nothing and ends in the
  // UsageError.
  for (std::size_t i = 0; i < std::size(config::kRightNames); ++i)
    if (word == config::kRightNames[i]) return static_cast<config::Right>(i);
  throw UsageError("token: --right is request, author or admin, not '" + word + "'");
}

const Registration tokenCommand({
    "token",
    "  quorlin token add NAME --databases SHORT[,SHORT..]|'*' [--right request|author|admin]\n"
    "                   [--admin] [--folder DIR]\n"
    "      gives the gateway's client NAME a bearer token for those databases of\n"
    "      [databases]: stores its hash in [tokens] of DIR/quorlin.conf and prints\n"
    "      the token, once. Its right: request (the stored reports with values),\n"
    "      author (also SQL of its own; the default) or admin (also every site's\n"
    "      requests in the queue's listings and status); --admin is --right admin\n"
    "  quorlin token list [--folder DIR]\n"
    "      the gateway's clients: name, right and databases, one a line\n"
    "  quorlin token remove NAME [--folder DIR]\n"
    "      takes NAME's line out of [tokens]: its token no longer lets it in once\n"
    "      the gateway starts again",
    [](const std::vector<std::string>& given) {
      std::vector<std::string> args = given;
      const std::string folder = takeProgramFolder(args);
      // Stays empty when no action was given; the argument loop then does nothing and the usage
      // error further down catches it.
      const std::string action = args.empty() ? "" : args[0];
      std::string name, list;
      std::optional<config::Right> right;
      // Dealt with before the general loop, as it takes exactly one name and no option once the
      // folder is out. It returns without loading the settings here.
      if (!args.empty() && args[0] == "secret") {
        if (args.size() != 2 || args[1].starts_with("--"))
          throw UsageError("token: quorlin token secret NAME [--folder DIR]");
        const std::string secret = gateway::setCallbackSecret(folder, args[1]);
        std::cerr << "gave the client '" << args[1] << "' a new callback secret in [callback_secrets] of " << folder
                  << "/quorlin.conf (a running gateway uses it once restarted):\n";
        std::cout << secret << "\n";
        return 0;
      }
      for (std::size_t i = 1; i < args.size(); ++i) {
        // An option that needs a value matches only if another argument follows it. A trailing
        // "--databases" therefore falls through every branch, the name branch too because of its
        // dashes, and is refused as unexpected. Of several --right and --admin options the last
        // one wins. For example, "add web --databases a,b --right author" leaves name "web", list
        // "a,b" and right Author.
        if (action == "add" && args[i] == "--databases" && i + 1 < args.size()) list = args[++i];
        else if (action == "add" && args[i] == "--admin") right = config::Right::Admin;
        else if (action == "add" && args[i] == "--right" && i + 1 < args.size()) right = rightNamed(args[++i]);
        else if (action != "list" && name.empty() && !args[i].starts_with("--")) name = args[i];
        else throw UsageError("token: unexpected argument '" + args[i] + "'");
      }
      const config::Config known = config::loadConfig(folder);
      // Problems in the file are told but do not stop the action, and go to stderr so that they
      // cannot mix with the listing or the token.
      for (const std::string& problem : known.problems) std::cerr << "quorlin: " << problem << "\n";
      if (action == "list") {
        // As the gateway reads them: the one reader of the file.
        for (const config::HttpClient& c : known.clients) {
          std::string dbs;
          for (const std::string& db : c.databases) dbs += (dbs.empty() ? "" : ",") + db;
          // Tabs part the three fields and commas the databases, so a script can split each line.
          std::cout << c.name << "\t" << config::rightName(c.right) << "\t" << dbs << "\n";
        }
        return 0;
      }
      // Only this action's name is needed here; the loop has already refused a second name and any
      // option.
      if (action == "remove") {
        if (name.empty()) throw UsageError("token: quorlin token remove NAME");
        gateway::removeClientToken(folder, name);
        std::cerr << "removed the client '" << name << "' from [tokens] of " << folder
                  << "/quorlin.conf; a gateway already running lets it in until it starts again\n";
        return 0;
      }
      // list and remove have returned by now, so an unknown or missing action is caught here along
      // with an add that lacks its name or databases.
      if (action != "add" || name.empty() || list.empty())
        throw UsageError("token: quorlin token add NAME --databases SHORT[,SHORT..] [--right R], "
                         "quorlin token list or quorlin token remove NAME");
      std::vector<std::string> databases;
      // Splits at commas and drops empty pieces. For "a,,b" (size 4) the commas found are at 1 and
      // 2, then none, which min turns into 4: "a" is kept, the empty piece at 2 is skipped, "b" is
      // kept, and start becomes 5, which ends the loop.
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) databases.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      // An unknown short name earns a note and no refusal, so a client can be added before its
      // database is configured. "*" is no entry of [databases] and is left out of the check.
      for (const std::string& db : databases)
        if (db != "*" && !known.databases.count(db))
          std::cerr << "quorlin: note: [databases] of " << folder << "/quorlin.conf has no '" << db
                    << "' yet\n";
      // right is still empty if neither --right nor --admin was given, which leaves the choice of
      // a default to addClientToken.
      const std::string token = gateway::addClientToken(folder, name, databases, right);
      std::cerr << "added the client '" << name << "' to [tokens] of " << folder
                << "/quorlin.conf; its token, shown only now:\n";
      std::cout << token << "\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
