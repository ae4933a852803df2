// Whole files read into memory in one go: media named by a manifest, fuzz
// inputs, and the files tests compare with what they expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

// A file's bytes, or why they could not be had.
struct WholeFile {
  enum class Failure { kNone, kCannotRead, kFolder, kTooLarge };

  std::vector<uint8_t> bytes;  // empty on failure
  Failure failure = Failure::kNone;
  int systemError = 0;   // the errno of a kCannotRead failure
  uint64_t maxSize = 0;  // the limit a kTooLarge file went past

  explicit operator bool() const { return failure == Failure::kNone; }
  // Why it failed, worded to follow the path: "cannot be read (No such file
  // or directory)", "is a folder", "is larger than 4294967295 bytes"; empty
  // when it did not fail.
  std::string Reason() const;
};

// Reads the file at `path` whole. Fails for a folder, for a file of more
// than `maxSize` bytes (before reading any of it), and for a file that
// cannot be opened or read to the size it had when opened.
WholeFile ReadWholeFile(const std::string& path, uint64_t maxSize = UINT64_MAX);

}  // namespace hostkit
