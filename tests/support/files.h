// Whole files as tests read them: through the host kit's reader, with a test
// failure naming the file when it cannot be read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/files/whole_file.h"

namespace zorb::test {

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  hostkit::WholeFile file = hostkit::ReadWholeFile(path.string());
  EXPECT_TRUE(file) << path.string() << ": " << file.Reason();
  return std::move(file.bytes);
}

inline std::string ReadText(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zorb::test
