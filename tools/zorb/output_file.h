// Output safety: a command writes to a temporary file in the output's folder
// and renames it over the output only when it succeeded. Until Commit, the
// destructor removes the temporary file, so a failure or a cancellation
// leaves any earlier output as it was.
#pragma once

#include <string>

namespace zorb::cli {

class TempOutput {
 public:
  // Checks the output path and makes the temporary file's name. On failure
  // ok() is false and error() says why: the output exists and overwrite is
  // false, it names a folder, it is the input file (same device and inode),
  // or its folder is missing.
  TempOutput(const std::string& output, bool overwrite, const std::string& input = "");
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Where to write.
  const std::string& path() const { return temp_; }
  const std::string& output() const { return output_; }
  // Renames the temporary file over the output; false with error() set.
  bool Commit();

 private:
  std::string output_;
  std::string temp_;
  std::string error_;
  bool committed_ = false;
};

// True when both paths exist and name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace zorb::cli
