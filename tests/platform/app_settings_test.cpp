// The application settings store: created on first use, values replaced,
// missing values told from empty ones, clear failures.
#include "platform/app_settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/status.h"
#include "platform_fixture.h"

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::readFile;

class AppSettingsTest : public PlatformTest {};

TEST_F(AppSettingsTest, FirstSaveCreatesApplicationAndSection) {
  EXPECT_FALSE(settingsSectionExists("Dane Prairie Systems", "Win2PDF"));
  SaveSetting("Dane Prairie Systems", "Win2PDF", "PDFFileName", "/srv/reports/Report1.PDF");
  EXPECT_TRUE(settingsSectionExists("Dane Prairie Systems", "Win2PDF"));
  EXPECT_EQ(GetSetting("Dane Prairie Systems", "Win2PDF", "PDFFileName"), "/srv/reports/Report1.PDF");
  EXPECT_NE(readFile(settingsFile())
                .find("[Dane Prairie Systems\\Win2PDF]\nPDFFileName=/srv/reports/Report1.PDF\n"),
            std::string::npos);
}

TEST_F(AppSettingsTest, SaveReplacesTheOlderValueAndKeepsOthers) {
  SaveSetting("App", "Sec", "PDFFileName", "/a.pdf");
  SaveSetting("App", "Sec", "Other", "kept");
  SaveSetting("App", "Other section", "PDFFileName", "/elsewhere.pdf");
  SaveSetting("app", "SEC", "pdffilename", "/b.pdf");  // names ignore letter case
  EXPECT_EQ(GetSetting("App", "Sec", "PDFFileName"), "/b.pdf");
  EXPECT_EQ(GetSetting("App", "Sec", "Other"), "kept");
  EXPECT_EQ(GetSetting("App", "Other section", "PDFFileName"), "/elsewhere.pdf");
  std::string file = readFile(settingsFile());
  EXPECT_EQ(file.find("/a.pdf"), std::string::npos);
  EXPECT_EQ(file.find("PDFFileName=/b.pdf"), file.rfind("PDFFileName=/b.pdf"));  // one line
}

TEST_F(AppSettingsTest, MissingEmptyAndDefault) {
  EXPECT_EQ(GetSetting("App", "Sec", "Key", "fallback"), "fallback");
  EXPECT_FALSE(findSetting("App", "Sec", "Key").has_value());
  SaveSetting("App", "Sec", "Key", "");
  EXPECT_EQ(findSetting("App", "Sec", "Key"), std::optional<std::string>(""));
  EXPECT_EQ(GetSetting("App", "Sec", "Key", "fallback"), "");
  createSettingsSection("App", "Empty");
  EXPECT_TRUE(settingsSectionExists("App", "Empty"));
}

TEST_F(AppSettingsTest, BadNamesAndAnUnwritableStoreFailClearly) {
  EXPECT_THROW(SaveSetting("", "Sec", "Key", "v"), std::invalid_argument);
  EXPECT_THROW(SaveSetting("App", "", "Key", "v"), std::invalid_argument);
  EXPECT_THROW(SaveSetting("App", "Sec", "", "v"), std::invalid_argument);

  // The configuration folder's place is taken by a file.
  std::ofstream(root() / "quorlin") << "not a folder";
  try {
    SaveSetting("App", "Sec", "Key", "v");
    FAIL() << "no failure";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("quorlin"), std::string::npos) << e.what();
  }
}

TEST_F(AppSettingsTest, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kWrites = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // Both start on an empty store, so both create the section.
        for (int i = 0; i < kWrites; ++i) {
          SaveSetting("App", "Sec", "p" + std::to_string(p) + "_" + std::to_string(i), "v");
        }
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(GetSetting("App", "Sec", "p" + std::to_string(p) + "_" + std::to_string(i)), "v");
    }
  }
}

}  // namespace
}  // namespace quorlin::platform
