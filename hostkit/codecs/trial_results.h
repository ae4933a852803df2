// What the host made while the module tried its choices, kept for when the
// module writes the same thing.
//
// Deciding whether a bitmap is written as JPEG, the module encodes the JPEG
// and compresses the bitmap, keeps neither, and later does one of the two
// again for the choice it made. The host keeps the JPEG it encoded and the
// bitmap's compressed piece (keyed by the chunk's bytes and what else
// decides the result) from the start of a run until the module starts
// writing, within a byte budget, and hands each back once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/files/byte_source.h"

namespace hostkit {

class TrialResults {
 public:
  static constexpr size_t kBudget = 16u << 20;

  // Whether results are kept from now on (lookups go on either way).
  void SetKeeping(bool keeping) { keeping_ = keeping; }
  bool keeping() const { return keeping_; }
  void Clear();

  // Keeps `bytes` made from `source` under `detail` (the level, the JPEG
  // settings); nothing when not keeping or over budget.
  void Keep(const std::shared_ptr<const ByteSource>& source, std::string detail, std::vector<uint8_t> bytes);
  // Hands over what was kept for the pair and forgets it.
  bool Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes);

 private:
  struct Kept {
    std::shared_ptr<const ByteSource> source;  // keeps the key's address from being reused
    std::vector<uint8_t> bytes;
  };
  std::map<std::pair<const ByteSource*, std::string>, Kept> kept_;
  size_t held_ = 0;
  bool keeping_ = false;
};

}  // namespace hostkit
