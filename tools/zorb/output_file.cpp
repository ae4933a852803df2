#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zorb::cli {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TempOutput::TempOutput(const std::string& output, bool overwrite, const std::string& input) : output_(output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(output);
  if (!input.empty() && SameFile(input, output)) {
    error_ = output + ": the output is the input file";
    return;
  }
  if (fs::is_directory(path, ec)) {
    error_ = output + ": is a folder";
    return;
  }
  if (fs::exists(path, ec) && !overwrite) {
    error_ = output + ": already exists (use -f to overwrite it)";
    return;
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) {
    error_ = output + ": folder " + folder.string() + " does not exist";
    return;
  }
  temp_ = (folder / ("." + path.filename().string() + ".zorb-" + std::to_string(::getpid()) + ".tmp")).string();
  ::unlink(temp_.c_str());
}

TempOutput::~TempOutput() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool TempOutput::Commit() {
  if (std::rename(temp_.c_str(), output_.c_str()) != 0) {
    error_ = output_ + ": cannot rename the finished output into place: " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace zorb::cli
