// quorlin serve and quorlin token add: the HTTP gateway and its clients.
#include <iostream>
#include <stdexcept>

#include "config/config.h"
#include "gateway/gateway.h"
#include "gateway/tokens.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

const Registration serveCommand({
    "serve",
    "  quorlin serve [--folder DIR]\n"
    "      the HTTP gateway to DIR's queue, as [http] of DIR/quorlin.conf says (DIR:\n"
    "      the folder of this program); stops on SIGTERM or SIGINT",
    [](const std::vector<std::string>& given) {
      std::vector<std::string> args = given;
      const std::string folder = takeProgramFolder(args);
      if (!args.empty()) throw UsageError("serve: unexpected argument '" + args[0] + "'");
      // The gateway tells the file's other problems itself as it starts.
      if (const config::Config c = config::loadConfig(folder); c.mustNotStart) {
        for (const std::string& problem : c.problems) std::cerr << "quorlin serve: " << problem << "\n";
        std::cerr << "quorlin serve: " << config::startRefusal(folder) << "\n";
        return config::kExitSettings;
      }
      return gateway::serve(folder);
    }});

const Registration tokenCommand({
    "token",
    "  quorlin token add NAME --databases SHORT[,SHORT..]|'*' [--admin] [--folder DIR]\n"
    "      gives the gateway's client NAME a bearer token for those databases of\n"
    "      [databases]: stores its hash in [tokens] of DIR/quorlin.conf and prints\n"
    "      the token, once; with --admin the client sees every site's requests in\n"
    "      the queue's listings and status, not only its own",
    [](const std::vector<std::string>& given) {
      std::vector<std::string> args = given;
      const std::string folder = takeProgramFolder(args);
      std::string name, list;
      bool admin = false;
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
        if (args[i] == "--databases" && i + 1 < args.size()) list = args[++i];
        else if (args[i] == "--admin") admin = true;
        else if (name.empty() && !args[i].starts_with("--")) name = args[i];
        else throw UsageError("token: unexpected argument '" + args[i] + "'");
      }
      if (args.empty() || args[0] != "add" || name.empty() || list.empty())
        throw UsageError("token: quorlin token add NAME --databases SHORT[,SHORT..] [--admin]");
      std::vector<std::string> databases;
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) databases.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      const config::Config known = config::loadConfig(folder);
      for (const std::string& problem : known.problems) std::cerr << "quorlin: " << problem << "\n";
      for (const std::string& db : databases)
        if (db != "*" && !known.databases.count(db))
          std::cerr << "quorlin: note: [databases] of " << folder << "/quorlin.conf has no '" << db
                    << "' yet\n";
      const std::string token = gateway::addClientToken(folder, name, databases, admin);
      std::cerr << "added the client '" << name << "' to [tokens] of " << folder
                << "/quorlin.conf; its token, shown only now:\n";
      std::cout << token << "\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
