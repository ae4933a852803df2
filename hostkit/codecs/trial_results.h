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
// JPEG), and taking it waits for them. The module weighs its bitmaps in the
// score's order, which the host can tell in advance (ExpectOrder), so the
// workers can be a few bitmaps ahead of it; a piece of a bitmap the module
// passes over is kept for the writing when it is made already, and dropped
// otherwise.
//
// Threads: every method on the thread that drives the module; a Pending
// piece is made on the pipeline's workers.
#pragma once

#include <cstdint>
#include <functional>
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
  static constexpr size_t kPendingBudget = 32u << 20;

  // A piece being made elsewhere.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Waits until it is made and hands it over; false when it could not be.
    virtual bool Wait(std::vector<uint8_t>* bytes) = 0;
    // Whether Wait would return at once.
    virtual bool Ready() const = 0;
  };
  using Order = std::vector<std::shared_ptr<const ByteSource>>;

  // Whether results are kept from now on (lookups go on either way); the
  // pieces still being made are dropped when keeping ends.
  void SetKeeping(bool keeping);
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
  // Whether anything is kept for the pair, made or being made.
  bool Holds(const ByteSource* source, const std::string& detail) const { return kept_.contains({source, detail}); }
  // Whether a made piece is kept for the pair: only Take hands it out, and
  // only Clear drops it.
  bool HoldsMade(const ByteSource* source, const std::string& detail) const {
    const auto it = kept_.find({source, detail});
    return it != kept_.end() && it->second.pending == nullptr;
  }
  // Hands over what was kept for the pair, waiting for it if it is still
  // being made, and forgets it.
  bool Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes);

  // The order in which the trials are expected to ask for chunks, made by
  // `order` when it is first needed (until Clear).
  void ExpectOrder(std::function<Order()> order);
  // The trials have reached `source`: the expected chunks before it are
  // passed over (their pieces under `detail` kept when made, dropped when
  // not), and the chunks to make ahead start after it. False when `source`
  // is not in the order.
  bool Reach(const ByteSource* source, const std::string& detail);
  // The next chunk to make ahead, null at the order's end; Advance once it
  // is being made.
  std::shared_ptr<const ByteSource> NextAhead() const;
  void Advance() { ++ahead_; }

 private:
  struct Kept {
    std::shared_ptr<const ByteSource> source;  // keeps the key's address from being reused
    std::vector<uint8_t> bytes;
    std::shared_ptr<Pending> pending;  // instead of the bytes, until taken
    size_t input = 0;                  // the pending piece's input bytes
  };
  // Makes the expected order if it is not made yet; false without one.
  bool HaveOrder();
  // A pending piece the trials passed over.
  void PassOver(const ByteSource* source, const std::string& detail);

  std::map<std::pair<const ByteSource*, std::string>, Kept> kept_;
  size_t held_ = 0;
  size_t pendingHeld_ = 0;
  bool keeping_ = false;
  std::function<Order()> makeOrder_;
  Order order_;
  std::map<const ByteSource*, size_t> positions_;  // in order_, the first time each comes
  size_t reached_ = 0;                             // order_ before this is passed
  size_t ahead_ = 0;                               // order_ before this is being made
};

}  // namespace hostkit
