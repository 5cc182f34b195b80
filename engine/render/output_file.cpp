/*
 * Bytes go to a temporary name beside the target, which a rename replaces only after the file is
 * closed; an error throws earlier, and the destructor then removes the partial file.
 */
#include "engine/render/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quorlin::render {

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  // The process id keeps two writers of one name apart.
  temp_ = target_ + ".part-" + std::to_string(::getpid());
}

OutputFile::~OutputFile() {
  if (!done_) std::remove(temp_.c_str());
}

void OutputFile::commit() {
  if (std::rename(temp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error("Cannot write '" + target_ + "': " + std::strerror(errno) + ".");
  done_ = true;
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  OutputFile out(path);
  std::FILE* f = std::fopen(out.tempPath().c_str(), "wb");
  if (!f) throw std::runtime_error("Cannot write '" + path + "': " + std::strerror(errno) + ".");
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int err = errno;
  // fclose comes first so the file is closed even after a short write, and buffered data may fail
  // only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("Cannot write '" + path + "': " + std::strerror(err ? err : errno) + ".");
  out.commit();
}

}  // namespace quorlin::render
