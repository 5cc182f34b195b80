#include "server/console/reports_program.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "pgsql/pgsql.h"
#include "server/console/frm_main.h"
#include "server/health/health.h"
#include "server/log/log.h"
#include "server/settings/settings.h"
#include "version/version.h"

namespace quorlin::console {

namespace {

// The settings code's messages: a box titled "Quorlin" with OK and no icon.
// Every message also goes to stderr. On a platform with no screen nobody
// could ever press OK, so there the box is left out and the program goes on,
// as it does after OK.
class BoxMessageSink : public settings::MessageSink {
 public:
  void showMessage(const std::string& text) override {
    serverlog::line(serverlog::Level::Warning, text);
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") return;
    QMessageBox box(QMessageBox::NoIcon, "Quorlin", QString::fromStdString(text),
                    QMessageBox::Ok);
    box.exec();
  }
};

// The write end of the self-pipe, for the signal handler.
int signalWriteFd = -1;

extern "C" void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalWriteFd, &byte, 1);
  errno = saved;
}

// SIGTERM and SIGINT become a close of the main window, handled at the
// next turn of the event loop (a yield of the queue loop while it runs).
class TerminationSignals {
 public:
  explicit TerminationSignals(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      std::fprintf(stderr, "Reports: no signal pipe: %s\n", std::strerror(errno));
      fds_[0] = fds_[1] = -1;
      return;
    }
    signalWriteFd = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &window, [this, &window] {
      char buffer[16];
      [[maybe_unused]] ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      health::stopping();
      window.close();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  ~TerminationSignals() {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    notifier_.reset();
    signalWriteFd = -1;
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

// Qt's own messages as lines of the server's log: one line each, prefixed,
// at the journal priority of their kind.
void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  using serverlog::Level;
  // The offscreen platform a service runs on keeps no window manager to hand
  // size hints to, and says so each time the window's height follows its
  // panel: nothing an operator can act on.
  if (type == QtWarningMsg && message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  const Level level = type == QtDebugMsg || type == QtInfoMsg ? Level::Info
                      : type == QtWarningMsg                  ? Level::Warning
                                                              : Level::Error;
  serverlog::line(level, "Qt: " + message.toStdString());
}

// A runtime folder of the process's own while the environment names none
// (a service, a cron job, a test): Qt's platform code asks for one, and
// without it warns at every start and falls back to a folder under /tmp
// shared by every process of the user. Made private (0700) in TMPDIR, which
// PrivateTmp= makes the unit's own, and removed at the end. Its name holds
// the process id, so the folders of servers that were killed (and could not
// remove theirs) are removed by the next start.
class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && *given) return;
    const char* tmp = std::getenv("TMPDIR");
    const std::string parent = tmp && *tmp ? tmp : "/tmp";
    removeThoseOfEndedServers(parent);
    std::string pattern = parent + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;  // Qt's fallback then, with its warning
    folder_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

 private:
  static constexpr std::string_view kPrefix = "quorlin-runtime-";

  // Only folders of this user's, never followed through a link, whose
  // process no longer exists.
  static void removeThoseOfEndedServers(const std::string& parent) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      const std::string rest = name.substr(kPrefix.size());
      const std::size_t dash = rest.find('-');
      if (dash == 0 || dash > 9 || rest.find_first_not_of("0123456789") != dash) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }

  std::string folder_;
};

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// Tells at start what is wrong with the folder's two settings files, on
// stderr, one line each. False when quorlin.conf must stop the start; its
// other problems are told when each run starts, with the values it reads.
bool tellStartProblems(const std::string& folder) {
  const config::Config c = config::loadConfig(folder);
  if (c.mustNotStart)
    for (const std::string& problem : c.problems) std::fprintf(stderr, "Reports: %s\n", problem.c_str());
  for (const std::string& problem : settings::checkSettingsFile(folder, c.output.names == config::OutputNames::Recycle))
    std::fprintf(stderr, "Reports: %s\n", problem.c_str());
  if (c.mustNotStart) std::fprintf(stderr, "Reports: %s\n", config::startRefusal(folder).c_str());
  std::fflush(stderr);
  return !c.mustNotStart;
}

}  // namespace

int runReports(int argc, char** argv, const EngineFactoryMaker& makeEngine) {
  // What the queue's PostgreSQL server says beside its results (a warning,
  // a backend terminated while idle) is part of the server's log.
  pgsql::setNoticeLog([](std::string_view line) {
    serverlog::line(serverlog::Level::Warning, "PostgreSQL " + std::string(line));
  });
  qInstallMessageHandler(onQtMessage);
  if (!hasDisplay() && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  PrivateRuntimeFolder runtimeFolder;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Reports");
  // The window hides in the tray and dialogs come and go; the program ends
  // only when the main window unloads.
  QApplication::setQuitOnLastWindowClosed(false);

  BoxMessageSink messages;
  ConsoleSetup setup;
  // The program folder is the executable's, unless --folder names another:
  // an installed program serves a folder of its own (a service's under
  // /var/lib) without a copy of the program in it. Qt has taken its own
  // options (-platform, -style) out of the arguments by now.
  setup.programFolder = QCoreApplication::applicationDirPath().toStdString();
  QCommandLineParser parser;
  parser.setApplicationDescription("Reports, the Quorlin queue server: serves the queue of its program folder.");
  const QCommandLineOption folderOption("folder", "Serve DIR (default: the folder of this program).", "DIR");
  const QCommandLineOption helpOption(QStringList{"h", "help"}, "Show this help and exit.");
  const QCommandLineOption versionOption("version", "Show the version and exit.");
  parser.addOptions({folderOption, helpOption, versionOption});
  const bool parsed = parser.parse(QCoreApplication::arguments());
  if (parsed && parser.isSet(helpOption)) {
    std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  if (parsed && parser.isSet(versionOption)) {
    std::printf("Reports %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (!parsed || !parser.positionalArguments().isEmpty()) {
    const QString problem =
        parsed ? "unexpected argument '" + parser.positionalArguments().first() + "'" : parser.errorText();
    std::fprintf(stderr, "Reports: %s\n%s", problem.toLocal8Bit().constData(),
                 parser.helpText().toLocal8Bit().constData());
    return 2;
  }
  if (parser.isSet(folderOption)) {
    const QDir folder(parser.value(folderOption));
    if (!folder.exists()) {
      std::fprintf(stderr, "Reports: --folder needs an existing program folder\n");
      return 1;
    }
    setup.programFolder = folder.absolutePath().toStdString();
  }
  if (!tellStartProblems(setup.programFolder)) return config::kExitSettings;
  setup.messages = &messages;
  setup.programEnds = [] { QCoreApplication::quit(); };
  // A run that ends with an error is told on stderr as well, for a server
  // that runs with nobody watching its window.
  setup.statusObserver = [](const std::string& text) {
    if (text.rfind("ERROR: ", 0) == 0) {
      serverlog::line(serverlog::Level::Error, text);
      health::status(text);
    }
  };
  try {
    EngineHooks engine = makeEngine(setup.programFolder);
    setup.startAccess = std::move(engine.startAccess);
    setup.enginePage = std::move(engine.lastPage);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Reports: cannot prepare the report engine: %s\n", e.what());
    return 1;
  }

  frmMain window(std::move(setup));
  TerminationSignals closeOnSignal(window);
  // The watchdog's pings between runs (after Stop, or while a failed run
  // waits for retry_seconds); a run pings from its own turns. The timer
  // fires only when the thread turns to its events, so a hung thread still
  // misses its pings.
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [] { health::alive(); });
  watchdog.start(1000);
  window.load();
  // A signal handled while a message box of the load was open has closed
  // the window already; the event loop would not see that quit.
  if (window.unloaded()) return 0;
  const int status = QApplication::exec();
  health::stopping();
  return status;
}

}  // namespace quorlin::console
