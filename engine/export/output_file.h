// engine/export/output_file.h: all-or-nothing output files for the writers.
//
// A writer writes into a temporary file beside the target and gives it the
// target's name (removing an older file of that name first, which is cheaper
// than a rename over it) only when the file is complete, so a failed or interrupted write
// never leaves a half-written report under the requested name. The file is
// held to the request's output limit ([limits] output_mb): writers that
// write the bytes themselves count them on the file's meter before they
// write them, and the size of what a library wrote is measured before the
// file becomes the target.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "engine/limits/limits.h"

namespace quorlin::exporting {

// A temporary file in the target's folder. The destructor removes it unless
// commit() renamed it to the target.
class PendingFile {
 public:
  // Creates the temporary file. Throws std::runtime_error naming `target`
  // when its folder is missing or not writable.
  explicit PendingFile(std::string target);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Where to write; the file exists and is empty.
  const std::string& tempPath() const { return temp_; }
  // The file it becomes, which messages name: the temporary's name is no
  // file a user ever sees.
  const std::string& target() const { return target_; }
  // The meter of the request's output limit, made with the file: a writer
  // counts each write on it (engine::limits::OutputMeter), which throws
  // limits::LimitError rather than let the file pass the limit.
  engine::limits::OutputMeter& meter() { return meter_; }
  // Gives the temporary file the target's name. Throws std::runtime_error,
  // and limits::LimitError when the file passed the output limit (the
  // temporary file then goes with the object).
  void commit();

 private:
  std::string target_;
  std::string temp_;
  engine::limits::OutputMeter meter_;
  bool committed_ = false;
};

// The name of the target a PendingFile's temporary was made for, when
// `fileName` (a bare name, no folder) has a temporary's form: the target's
// name, ".", six letters or digits. nullopt for every other name. A program
// killed while writing leaves such files; its next start removes them.
std::optional<std::string> pendingTargetOf(std::string_view fileName);

// A buffered text file written through PendingFile: write() counts and
// collects, commit() flushes, checks every error and renames. Throws
// std::runtime_error, and limits::LimitError from write() when the text
// would pass the output limit.
class TextOutput {
 public:
  explicit TextOutput(std::string target);
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;
  ~TextOutput();

  void write(std::string_view text);
  void commit();

 private:
  void flush();
  PendingFile file_;
  std::FILE* fp_ = nullptr;
  std::string buffer_;
};

}  // namespace quorlin::exporting
