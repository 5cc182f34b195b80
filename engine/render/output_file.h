// engine/render/output_file.h: writing an output file all or nothing.
#pragma once

#include <string>

namespace quorlin::render {

// A temporary path beside `target`; commit() renames it onto the target, and
// the destructor removes it when commit() was not reached.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& tempPath() const { return temp_; }
  // Throws std::runtime_error (with the system's reason) when the rename fails.
  void commit();

 private:
  std::string target_, temp_;
  bool done_ = false;
};

// Writes `bytes` to `path` all or nothing. Throws std::runtime_error.
void writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace quorlin::render
