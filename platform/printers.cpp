/*
 * Runs print jobs against two PDF printers, one configured in the registry and the other in the
 * application settings. A print resolves the default name to its canonical spelling, reads that
 * printer's output path, hands the path to the caller's writePdf, then checks the file left there
 * before a viewer may start. Installing creates the key or section that the installed test looks
 * for, so it has to come before making a printer the default. No setting is kept here between
 * calls; the stores are asked each time.
 */
#include "platform/printers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/app_settings.h"
#include "platform/ini_file.h"
#include "platform/pdf_file.h"
#include "platform/registry.h"

namespace quorlin::platform {
namespace {

// Used in messages only; the registry calls take the path without the root name.
const std::string kAdobeKeyText = std::string("HKEY_CURRENT_USER\\") + kAdobePdfWriterKey;

// Compares letter case exactly, so callers must pass the canonical spelling; "acrobat pdfwriter"
// would be taken for the other printer.
bool isAdobe(const std::string& canonicalName) { return canonicalName == kAdobePrinterName; }

// Gives the spelling that isAdobe relies on, and rejects an unknown name before a store is
// touched.
std::string requireKnown(const std::string& name) {
  std::string canon = canonicalPrinterName(name);
  if (canon.empty()) {
    throw std::invalid_argument("There is no printer '" + name + "': the printers are '" +
                                kAdobePrinterName + "' and '" + kWin2PdfPrinterName + "'.");
  }
  return canon;
}

// Keeps the status code in the exception beside the readable text, so a handler can still tell
// failures apart.
void check(LONG status, const std::string& what) {
  if (status != ERROR_SUCCESS) throw StoreError(status, what + ": " + describeStatus(status));
}

// Only a missing key means "not installed". Other registry failures throw, so an unreadable store
// is not mistaken for an absent printer.
bool isInstalled(const std::string& canon) {
  if (!isAdobe(canon)) return settingsSectionExists(kWin2PdfApplication, kWin2PdfSection);
  RegistryKey key;
  LONG status = key.open(kAdobePdfWriterKey, KEY_QUERY_VALUE);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  check(status, "cannot read " + kAdobeKeyText);
  return true;
}

// The driver's own value, or the reason it has none, as the tail of a sentence.
PrinterOutput readOutputValue(const std::string& canon) {
  if (isAdobe(canon)) {
    RegistryKey key;
    LONG status = key.open(kAdobePdfWriterKey, KEY_QUERY_VALUE);
    if (status == ERROR_FILE_NOT_FOUND) {
      return {"", "the registry key " + kAdobeKeyText + " does not exist"};
    }
    std::string path;
    // Runs only when the key opened. A missing key has returned above, so "not found" after this
    // line can only mean the value is missing.
    if (status == ERROR_SUCCESS) status = key.queryString(kPdfFileNameValue, path);
    if (status == ERROR_FILE_NOT_FOUND) {
      return {"", "the registry key " + kAdobeKeyText + " has no value " + kPdfFileNameValue};
    }
    if (status != ERROR_SUCCESS) {
      return {"", "the registry key " + kAdobeKeyText + " cannot be read: " + describeStatus(status)};
    }
    // A value that exists but is empty comes back as an empty path with no problem;
    // printerOutputFile turns that into one.
    return {path, ""};
  }
  const std::string where = std::string("'") + kWin2PdfApplication + "' / '" + kWin2PdfSection + "'";
  try {
    if (!settingsSectionExists(kWin2PdfApplication, kWin2PdfSection)) {
      return {"", "the settings section " + where + " does not exist"};
    }
    std::optional<std::string> path = findSetting(kWin2PdfApplication, kWin2PdfSection, kPdfFileNameValue);
    if (!path) return {"", "the settings section " + where + " has no key " + kPdfFileNameValue};
    return {*path, ""};
  } catch (const StoreError& e) {
    // Store failures become text here, as in the registry branch, so callers handle both printers
    // alike.
    return {"", std::string("the settings store cannot be read: ") + e.what()};
  }
}

// A key that cannot be opened also counts as yes. The comparison is on text, so "00" or an empty
// value still starts the viewer.
bool viewerWanted() {
  RegistryKey key;
  std::string value;
  if (key.open(kAdobePdfWriterKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return true;
  // Without the value the driver opens its viewer; only "0" keeps it closed.
  if (key.queryString(kExecViewerValue, value) != ERROR_SUCCESS) return true;
  return value != "0";
}

// A path's metadata at one moment; st has meaning only when exists is true.
struct FileStamp {
  bool exists = false;
  struct stat st {};
};

// Any failure of stat, not just a missing file, gives exists = false. Symbolic links are followed,
// so the stamp describes their target.
FileStamp stampOf(const std::string& path) {
  FileStamp s;
  s.exists = ::stat(path.c_str(), &s.st) == 0;
  return s;
}

// Device and inode reveal a file replaced by a new one; size and modification time reveal one
// rewritten in place. Both stamps must have exists set.
bool sameFile(const FileStamp& a, const FileStamp& b) {
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
         a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec;
}

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    // For the last entry end is npos, and substr cuts the oversized length down to what is left.
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry means the current directory: "/usr/bin::/opt" tries /usr/bin, then ".",
    // then /opt.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

bool nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::string canonicalPrinterName(const std::string& name) {
  for (const char* known : {kAdobePrinterName, kWin2PdfPrinterName}) {
    if (equalsIgnoreCase(name, known)) return known;
  }
  return "";
}

std::string defaultPrinter() {
  RegistryKey key;
  LONG status = key.open(kPrintersKey, KEY_QUERY_VALUE);
  std::string name;
  if (status == ERROR_SUCCESS) status = key.queryString(kDefaultPrinterValue, name);
  // A missing key and a missing value both end here: no default was chosen yet, which is not an
  // error. A name that is found is returned unchecked.
  if (status == ERROR_FILE_NOT_FOUND) return "";
  check(status, std::string("cannot read the default printer from HKEY_CURRENT_USER\\") + kPrintersKey);
  return name;
}

void setDefaultPrinter(const std::string& name) {
  std::string canon = requireKnown(name);
  if (!isInstalled(canon)) {
    throw std::runtime_error("The printer '" + canon + "' is not installed: install it with " +
                             "'quorlin printer install \"" + canon + "\"'.");
  }
  RegistryKey key;
  const std::string what = "cannot set the default printer";
  // create also opens a key that exists already, so the first choice of a default and later ones
  // take the same path.
  check(key.create(kPrintersKey), what);
  check(key.setString(kDefaultPrinterValue, canon), what);
}

void installPrinter(const std::string& name) {
  std::string canon = requireKnown(name);
  if (isAdobe(canon)) {
    RegistryKey key;
    check(key.create(kAdobePdfWriterKey), "cannot create " + kAdobeKeyText);
  } else {
    createSettingsSection(kWin2PdfApplication, kWin2PdfSection);
  }
  // A stored default that names neither printer counts as none and is replaced. This must follow
  // the creation above, because setDefaultPrinter refuses a printer that is not installed.
  if (canonicalPrinterName(defaultPrinter()).empty()) setDefaultPrinter(canon);
}

void installPrinters() {
  installPrinter(kAdobePrinterName);
  installPrinter(kWin2PdfPrinterName);
  // Set explicitly because, with no default yet, the first install above has made the Adobe
  // printer the default.
  setDefaultPrinter(kWin2PdfPrinterName);
}

std::vector<PrinterInfo> listPrinters() {
  std::string def = canonicalPrinterName(defaultPrinter());
  std::vector<PrinterInfo> out;
  for (const char* name : {kAdobePrinterName, kWin2PdfPrinterName}) {
    PrinterInfo info;
    info.name = name;
    info.installed = isInstalled(name);
    info.isDefault = def == name;
    // The problem text is dropped, so a printer without an output value is listed with an empty
    // path.
    if (info.installed) info.outputPath = readOutputValue(name).path;
    out.push_back(std::move(info));
  }
  return out;
}

PrinterOutput printerOutputFile(const std::string& name) {
  std::string canon = requireKnown(name);
  PrinterOutput out = readOutputValue(canon);
  const std::string printer = "The printer '" + canon + "' ";
  // Checks the path only when reading it worked, so the first cause found is the one reported.
  if (out.problem.empty() && out.path.empty()) {
    out.problem = std::string("its output file ") + kPdfFileNameValue + " is empty";
  } else if (out.problem.empty() && out.path.front() != '/') {
    out.problem = "its output file '" + out.path + "' is not an absolute path";
  }
  // Wraps the fragment into a full sentence. A rejected relative path stays in out.path, so
  // callers must test problem before using the path.
  if (!out.problem.empty()) out.problem = printer + "has no output file: " + out.problem + ".";
  return out;
}

void launchViewerWithXdgOpen(const std::string& pdfPath) {
  if (!nonEmptyEnv("DISPLAY") && !nonEmptyEnv("WAYLAND_DISPLAY")) return;
  std::string program = findOnPath("xdg-open");
  if (program.empty()) return;
  // Everything the child needs is ready before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::string arg = pdfPath;
  // execv wants writable char pointers, hence the local strings; argv points into them.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // The middle process exits at once, so the viewer is nobody's child
    // here and never becomes our zombie; its own session keeps it alive
    // when the server stops.
    ::setsid();
    // A failed second fork returns -1 and exits here too, so no viewer starts and the caller sees
    // no error.
    if (::fork() != 0) ::_exit(0);
    // Keeps the viewer from reading or writing the server's own standard streams.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  // Reaps the middle process, which exits at once, so the wait is short. Without the retry, a
  // signal could end the wait early and leave a zombie.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void printToDefaultPrinter(const std::function<void(const std::string& pdfPath)>& writePdf) {
  printToDefaultPrinter(writePdf, launchViewerWithXdgOpen);
}

void printToDefaultPrinter(const std::function<void(const std::string& pdfPath)>& writePdf,
                           const ViewerLauncher& viewer) {
  std::string name = defaultPrinter();
  if (name.empty()) {
    throw std::runtime_error(std::string("No default printer is set: choose '") + kAdobePrinterName +
                             "' or '" + kWin2PdfPrinterName + "' with 'quorlin printer default NAME'.");
  }
  std::string canon = canonicalPrinterName(name);
  if (canon.empty()) {
    // The stored name is free text in the registry, so it may match neither printer.
    throw std::runtime_error("The default printer '" + name + "' is not a printer of this system.");
  }
  PrinterOutput out = printerOutputFile(canon);
  if (!out.problem.empty()) throw std::runtime_error(out.problem);

  // A file left by an earlier print must not pass for this one's.
  FileStamp before = stampOf(out.path);
  writePdf(out.path);
  FileStamp after = stampOf(out.path);
  // Rejects a missing file, something other than a regular file, and a file whose stamp did not
  // change during writePdf.
  if (!after.exists || !S_ISREG(after.st.st_mode) || (before.exists && sameFile(before, after))) {
    throw std::runtime_error("The printer '" + canon + "' wrote no PDF at " + out.path + ".");
  }
  if (std::string problem = pdfFileProblem(out.path); !problem.empty()) {
    throw std::runtime_error("The printer '" + canon + "' wrote a file at " + out.path +
                             " that is not a whole PDF: " + problem + ".");
  }
  // An empty viewer function is allowed and means no viewer. The registry is asked last, only when
  // its answer matters.
  if (isAdobe(canon) && viewer && viewerWanted()) viewer(out.path);
}

}  // namespace quorlin::platform
