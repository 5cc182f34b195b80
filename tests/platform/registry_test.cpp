// The registry store's contract: open never creates, a status per call,
// REG_SZ data with its NUL, handles that must be closed, a file a person
// can read, and nothing lost when two processes write at once.
#include "platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform_fixture.h"

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::readFile;

class RegistryTest : public PlatformTest {};

TEST_F(RegistryTest, OpeningAMissingKeyFailsAndCreatesNothing) {
  // Starts as a non-zero number, so the later check for 0 proves that the failed open wrote to it.
  HKEY h = 12345;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Adobe\\Acrobat PDFWriter", 0,
                          KEY_SET_VALUE, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, 0u);
  // The failed open must not leave even an empty store file behind.
  EXPECT_FALSE(std::filesystem::exists(registryFile()));

  // The described caller goes on with handle 0: both calls fail, nothing is written.
  const char data[] = "0";
  // The length 2 counts the character 0 and its NUL.
  EXPECT_EQ(RegSetValueExA(h, "bExecViewer", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), 2),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(std::filesystem::exists(registryFile()));

  // A parent existing does not make the child exist.
  RegistryKey parent;
  // This create does write the store, so the open below fails because the child key itself is
  // missing and not because there is no file.
  ASSERT_EQ(parent.create("Software\\Adobe"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Adobe\\Acrobat PDFWriter", 0,
                          KEY_SET_VALUE, &h),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CreatedKeyHoldsStringValuesWithTheirNul) {
  // The handle from the create is closed first, so the open below has to find the key in the store
  // by its name.
  RegistryKey created;
  ASSERT_EQ(created.create("Software\\Adobe\\Acrobat PDFWriter"), ERROR_SUCCESS);
  created.close();

  HKEY h = 0;
  // Letter case of key names does not matter, as in the registry.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\ADOBE\\acrobat pdfwriter", 0,
                          KEY_SET_VALUE | KEY_QUERY_VALUE, &h),
            ERROR_SUCCESS);
  // The wrapper and the raw h name the same open key, so the test can mix plain calls on h with
  // helper calls such as queryString.
  RegistryKey key(h);
  const char path[] = "/var/www/html/reports/Report7.PDF";
  // path is an array, so sizeof counts the NUL: 33 characters of text make 34 bytes.
  ASSERT_EQ(RegSetValueExA(h, "PDFFileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                           sizeof path),
            ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // A null data pointer asks only for the type and the size. The name in lower case shows that
  // value names, like key names, match in any letter case.
  ASSERT_EQ(RegQueryValueExA(h, "pdffilename", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof path);  // text + NUL
  std::vector<BYTE> small(4);
  // The size goes in as the room offered and comes out as the room needed: 4 becomes 34 along with
  // ERROR_MORE_DATA, so a caller can allocate and ask again.
  DWORD smallSize = 4;
  EXPECT_EQ(RegQueryValueExA(h, "PDFFileName", nullptr, nullptr, small.data(), &smallSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, sizeof path);
  std::vector<BYTE> buf(size);
  // size still holds the 34 from the first query and now tells the call how large buf is.
  ASSERT_EQ(RegQueryValueExA(h, "PDFFileName", nullptr, nullptr, buf.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(buf.data(), path, sizeof path), 0);

  // Data is the text up to its NUL, even when the length runs past it.
  const char padded[] = "ab\0cd";
  // sizeof padded is 6: a, b, NUL, c, d and the closing NUL. Only "ab" may come back.
  ASSERT_EQ(RegSetValueExA(h, "padded", 0, REG_SZ, reinterpret_cast<const BYTE*>(padded),
                           sizeof padded),
            ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(key.queryString("padded", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(key.queryString("absent", text), ERROR_FILE_NOT_FOUND);

  // Only REG_SZ is kept.
  const BYTE dword[4] = {1, 0, 0, 0};
  EXPECT_EQ(RegSetValueExA(h, "n", 0, 4 /* REG_DWORD */, dword, 4), ERROR_INVALID_PARAMETER);

  // A person can read the file.
  std::string file = readFile(registryFile());
  // The section keeps the spelling given at the create, although the value was written through a
  // handle opened with other letter case.
  EXPECT_NE(file.find("[Software\\Adobe\\Acrobat PDFWriter]\nPDFFileName=" + std::string(path) + "\n"),
            std::string::npos)
      << file;
}

TEST_F(RegistryTest, HandlesCarryTheirRightsAndAreClosedOnce) {
  RegistryKey created;
  ASSERT_EQ(created.create("Software\\Quorlin"), ERROR_SUCCESS);
  RegistryKey readOnly;
  ASSERT_EQ(readOnly.open("Software\\Quorlin", KEY_QUERY_VALUE), ERROR_SUCCESS);
  // Rights are fixed when the key is opened and are checked on each of these calls, not at the
  // open.
  EXPECT_EQ(readOnly.setString("x", "y"), ERROR_ACCESS_DENIED);
  RegistryKey writeOnly;
  ASSERT_EQ(writeOnly.open("Software\\Quorlin", KEY_SET_VALUE), ERROR_SUCCESS);
  std::string value;
  // Nothing named x was ever stored, so the answer also shows that the rights are checked before
  // the value is looked up.
  EXPECT_EQ(writeOnly.queryString("x", value), ERROR_ACCESS_DENIED);

  // release() hands the raw handle to the test, which must then close it itself; the second close
  // finds a handle that is no longer open.
  HKEY h = writeOnly.release();
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  // The predefined root is not an opened handle: closing it succeeds and changes nothing, as the
  // opens under it below show.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);

  // A sub key opened relative to an open key.
  ASSERT_EQ(created.create("Software\\Quorlin\\Printers"), ERROR_SUCCESS);
  HKEY parent = 0, child = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &parent), ERROR_SUCCESS);
  RegistryKey parentKey(parent);
  // The path is resolved from the parent handle, so "Quorlin\Printers" under "Software" reaches
  // Software\Quorlin\Printers.
  EXPECT_EQ(RegOpenKeyExA(parent, "Quorlin\\Printers", 0, KEY_READ, &child), ERROR_SUCCESS);
  RegistryKey childKey(child);

  // The literal holds two backslashes in a row, which leaves an empty name between them. That is a
  // malformed path, not a missing key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\\\Quorlin", 0, KEY_READ, &child),
            ERROR_BAD_PATHNAME);
  // The third argument is reserved and must be 0.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 1, KEY_READ, &child),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, AwkwardTextsSurviveTheFile) {
  RegistryKey key;
  ASSERT_EQ(key.create("Software\\Odd [name]"), ERROR_SUCCESS);
  // Each text would be misread if it stood raw in a name=value line: blanks at the ends are
  // trimmed there, a leading # starts a comment, the first = ends the name, and a line break ends
  // the entry. The key name adds brackets, which also delimit a section.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spaces", "  leading and trailing  "},
      {"a=b", "x=y"},
      {"#hash", "100% sure"},
      {"lines", "one\ntwo\r\tthree"},
      {"", "the default value"},
      {"utf8", "Zürich 日本"},
  };
  // All values are written before any is read, so a badly written entry that damages its
  // neighbours shows up too.
  for (const auto& [name, text] : cases) ASSERT_EQ(key.setString(name, text), ERROR_SUCCESS) << name;
  RegistryKey again;
  ASSERT_EQ(again.open("Software\\Odd [name]", KEY_QUERY_VALUE), ERROR_SUCCESS);
  for (const auto& [name, text] : cases) {
    std::string got;
    EXPECT_EQ(again.queryString(name, got), ERROR_SUCCESS) << name;
    EXPECT_EQ(got, text) << name;
  }
}

TEST_F(RegistryTest, CorruptFileIsReportedAndLeftAlone) {
  // Opening an output stream creates a file but not its folder, and no registry call has made the
  // folder yet.
  std::filesystem::create_directories(registryFile().parent_path());
  const std::string broken = "[Software]\nthis line is neither\n";
  // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
  // the next call reads it.
  std::ofstream(registryFile()) << broken;
  HKEY h = 0;
  // The section asked for is present and well formed, yet the open fails: one unreadable line
  // rejects the whole file.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &h), ERROR_BADDB);
  RegistryKey key;
  // A create would rewrite the file and drop the line it could not read, so it has to refuse as
  // well.
  EXPECT_EQ(key.create("Software\\New"), ERROR_BADDB);
  EXPECT_EQ(readFile(registryFile()), broken);
}

TEST_F(RegistryTest, HandEditedFileIsRead) {
  std::filesystem::create_directories(registryFile().parent_path());
  // Covers what an editor may leave: CRLF line ends, both comment signs, blanks around name and
  // value, and a bare percent sign. The second line must read as PDFFileName with the value
  // /srv/reports/Report1.PDF, without the blank before the line end.
  std::ofstream(registryFile()) << "; edited by hand\r\n"
                                   "[Software\\Adobe\\Acrobat PDFWriter]\r\n"
                                   "  PDFFileName = /srv/reports/Report1.PDF \r\n"
                                   "# viewer off\r\n"
                                   "bExecViewer=0\r\n"
                                   "note=100% done\r\n";
  RegistryKey key;
  ASSERT_EQ(key.open("Software\\Adobe\\Acrobat PDFWriter", KEY_QUERY_VALUE), ERROR_SUCCESS);
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"PDFFileName", "/srv/reports/Report1.PDF"}, {"bExecViewer", "0"}, {"note", "100% done"}}) {
    std::string value;
    EXPECT_EQ(key.queryString(name, value), ERROR_SUCCESS) << name;
    EXPECT_EQ(value, expected) << name;
  }
}

TEST_F(RegistryTest, KeyRemovedFromTheFileAfterOpening) {
  RegistryKey key;
  ASSERT_EQ(key.create("Software\\Gone"), ERROR_SUCCESS);
  // Replaces the store while the handle is still open, as another process or an editor could.
  std::ofstream(registryFile()) << "[Software]\n";
  // The write looks at the file as it is now; it reports the missing key and does not bring it
  // back.
  EXPECT_EQ(key.setString("v", "x"), ERROR_KEY_DELETED);
  EXPECT_EQ(readFile(registryFile()).find("Gone"), std::string::npos);
}

// Each process sets its own values as fast as it can; a lost update would
// drop the other's values from the rewritten file.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 60;
  RegistryKey key;
  ASSERT_EQ(key.create("Software\\Race"), ERROR_SUCCESS);
  key.close();
  // The pipe is a starting gate: both children block in read until the parent closes the write
  // end, so their writes overlap.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end, or its read would never see the end of the
    // pipe. It leaves through _exit, so it does not go on to run the test framework's remaining
    // work a second time.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate
      RegistryKey mine;
      // Exit code 1 means the open failed and 2 that a write failed; the parent prints the raw
      // status if either occurs.
      if (mine.open("Software\\Race", KEY_SET_VALUE) != ERROR_SUCCESS) ::_exit(1);
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (mine.setString(name, std::to_string(i)) != ERROR_SUCCESS) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  RegistryKey reader;
  ASSERT_EQ(reader.open("Software\\Race", KEY_QUERY_VALUE), ERROR_SUCCESS);
  // The names run from p0_0 to p1_59, so 120 values must be there, each with its own number.
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "p" + std::to_string(p) + "_" + std::to_string(i), value;
      ASSERT_EQ(reader.queryString(name, value), ERROR_SUCCESS) << name;
      EXPECT_EQ(value, std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace quorlin::platform
