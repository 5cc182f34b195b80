/*
 * Gives tests throwaway folders and SQLite files to break. A test makes the queue databases in a
 * folder, looks up a table's root page through SQLite, then passes that number to the function
 * that overwrites the page with plain file writes, bypassing SQLite.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "queuedb/install.h"
#include "sqlite/sqlite.h"

namespace quorlin::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so the buffer must be writable and afterwards holds the
  // real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void makeQueueDatabases(const std::string& folder) {
  queuedb::createQueueDatabases(folder, true);
}

void damageDatabasePage(const std::string& path, int page) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[18] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header))
    throw std::runtime_error("cannot read the header of " + path);
  // The page size, big-endian at offset 16 (1 stands for 65536).
  const int size = header[16] << 8 | header[17];
  // Header bytes 0x10 0x00 give 4096.
  const std::streamoff pageSize = size == 1 ? 65536 : size;
  const std::string garbage(static_cast<std::size_t>(pageSize), '\xa5');
  // Pages count from 1: page 3 of 4096 bytes starts at 8192.
  file.seekp(pageSize * (page - 1));
  if (!file.write(garbage.data(), pageSize)) throw std::runtime_error("cannot write to " + path);
}

int tableRootPage(const std::string& path, const std::string& table) {
  sqlite::Database db(path, sqlite::OpenMode::ReadOnly);
  auto st = db.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, table);
  if (!st.step()) throw std::runtime_error("no table " + table + " in " + path);
  return static_cast<int>(st.int64(0));
}

}  // namespace quorlin::testing
