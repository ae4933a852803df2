// What the host made while the module tried its choices, kept for when the
// module writes the same thing.
//
// Deciding whether a bitmap is written as JPEG, the module encodes the JPEG
// and compresses the bitmap, keeps neither, and later does one of the two
// again for the choice it made. The host keeps the JPEG it encoded and the
// bitmap's compressed piece (keyed by the chunk's bytes and what else
// decides the result) from the start of a run until the module starts
// writing, within a byte budget, and hands each back once.
//
// A piece can also be kept before it is made: the workers make it while the
// module goes on (the bitmap's compressed piece while the module encodes its
// JPEG), and taking it waits for them.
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
  // Input bytes of the pieces being made that nobody has taken yet.
  static constexpr size_t kPendingBudget = 64u << 20;

  // A piece being made elsewhere.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Waits until it is made and hands it over; false when it could not be.
    virtual bool Wait(std::vector<uint8_t>* bytes) = 0;
  };

  // Whether results are kept from now on (lookups go on either way).
  void SetKeeping(bool keeping) { keeping_ = keeping; }
  bool keeping() const { return keeping_; }
  void Clear();

  // Keeps `bytes` made from `source` under `detail` (the level, the JPEG
  // settings); nothing when not keeping or over budget.
  void Keep(const std::shared_ptr<const ByteSource>& source, std::string detail, std::vector<uint8_t> bytes);
  // Keeps `pending`, the piece being made from the `input` bytes of
  // `source`, under `detail`; false, and nothing kept, when not keeping, over
  // budget or when the pair is kept already.
  bool KeepPending(const std::shared_ptr<const ByteSource>& source, std::string detail,
                   std::shared_ptr<Pending> pending, size_t input);
  // Hands over what was kept for the pair, waiting for it if it is still
  // being made, and forgets it.
  bool Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes);

 private:
  struct Kept {
    std::shared_ptr<const ByteSource> source;  // keeps the key's address from being reused
    std::vector<uint8_t> bytes;
    std::shared_ptr<Pending> pending;  // instead of the bytes, until taken
    size_t input = 0;                  // the pending piece's input bytes
  };
  std::map<std::pair<const ByteSource*, std::string>, Kept> kept_;
  size_t held_ = 0;
  size_t pendingHeld_ = 0;
  bool keeping_ = false;
};

}  // namespace hostkit
