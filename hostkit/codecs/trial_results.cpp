/*
 * Holds finished and still-pending results in one map keyed by source address and detail string.
 * Keep and KeepPending add to it, each against its own byte budget, and Take hands a result out
 * and forgets it. Beside the map runs an expected order: the first Reach builds it, and from then
 * on reached_ and ahead_ move only forward until ExpectOrder or Clear resets them. held_ and
 * pendingHeld_ must follow every change to kept_, or the budget checks go wrong.
 */
#include "hostkit/codecs/trial_results.h"

#include <algorithm>

namespace hostkit {

void TrialResults::Clear() {
  // Pieces still being made finish into what their makers hold.
  kept_.clear();
  held_ = 0;
  pendingHeld_ = 0;
  makeOrder_ = nullptr;
  order_.clear();
  positions_.clear();
  reached_ = ahead_ = 0;
}

void TrialResults::SetKeeping(bool keeping) {
  keeping_ = keeping;
  if (keeping) return;
  // Made pieces stay and can still be taken; with the pending ones gone, their byte count starts
  // again at zero.
  std::erase_if(kept_, [](const auto& k) { return k.second.pending != nullptr; });
  pendingHeld_ = 0;
  // Puts an order already made at its end, so NextAhead returns null and no more work is started
  // from it.
  ahead_ = order_.size();
}

void TrialResults::Keep(const std::shared_ptr<const ByteSource>& source, std::string detail,
                        std::vector<uint8_t> bytes) {
  // held_ never exceeds kBudget, so the unsigned subtraction cannot wrap.
  if (!keeping_ || source == nullptr || bytes.size() > kBudget - held_) return;
  try {
    auto [it, added] = kept_.try_emplace({source.get(), std::move(detail)}, Kept{source, {}, nullptr, 0});
    if (it->second.pending != nullptr) return;  // being made already
    // An entry already made is replaced: with 3 MB held, 1 MB of it under this key, a new 2 MB
    // result leaves 4 MB held.
    held_ -= it->second.bytes.size();
    held_ += bytes.size();
    it->second.bytes = std::move(bytes);
  } catch (...) {
    // Not kept: the module's next request is made again, that is all.
  }
}

bool TrialResults::KeepPending(const std::shared_ptr<const ByteSource>& source, std::string detail,
                               std::shared_ptr<Pending> pending, size_t input) {
  if (!keeping_ || source == nullptr || pending == nullptr || input > kPendingBudget - pendingHeld_) return false;
  try {
    const auto [it, added] = kept_.try_emplace({source.get(), std::move(detail)}, Kept{source, {}, nullptr, 0});
    if (!added) return false;
    it->second.pending = std::move(pending);
    it->second.input = input;
    pendingHeld_ += input;
    return true;
  } catch (...) {
    return false;
  }
}

void TrialResults::ExpectOrder(std::function<Order()> order) {
  makeOrder_ = std::move(order);
  order_.clear();
  positions_.clear();
  reached_ = ahead_ = 0;
}

bool TrialResults::HaveOrder() {
  if (makeOrder_ == nullptr) return !order_.empty();
  // Taken out before the call, so the maker runs once; if it throws, the order stays empty and is
  // not tried again.
  const std::function<Order()> make = std::move(makeOrder_);
  makeOrder_ = nullptr;
  try {
    order_ = make();
    for (size_t i = 0; i < order_.size(); ++i) positions_.try_emplace(order_[i].get(), i);
  } catch (...) {
    order_.clear();
    positions_.clear();
  }
  return !order_.empty();
}

bool TrialResults::Reach(const ByteSource* source, const std::string& detail) {
  if (!HaveOrder()) return false;
  const auto it = positions_.find(source);
  // With the order A, B, C, D and nothing reached, reaching C passes over A and B and sets
  // reached_ to 3. Reaching C or A again then returns false.
  if (it == positions_.end() || it->second < reached_) return false;
  for (size_t i = reached_; i < it->second; ++i) PassOver(order_[i].get(), detail);
  reached_ = it->second + 1;
  // The workers may already be further along than the module, so ahead_ is never moved back.
  ahead_ = std::max(ahead_, reached_);
  return true;
}

std::shared_ptr<const ByteSource> TrialResults::NextAhead() const {
  return ahead_ < order_.size() ? order_[ahead_] : nullptr;
}

void TrialResults::PassOver(const ByteSource* source, const std::string& detail) {
  const auto it = kept_.find({source, detail});
  if (it == kept_.end() || it->second.pending == nullptr) return;
  Kept& k = it->second;
  // Whichever way this ends, the piece is no longer pending, so its input leaves the pending
  // budget first.
  pendingHeld_ -= k.input;
  std::vector<uint8_t> bytes;
  // A piece already made serves the writing; one still being made is not
  // waited for.
  if (keeping_ && k.pending->Ready() && k.pending->Wait(&bytes) && bytes.size() <= kBudget - held_) {
    held_ += bytes.size();
    k.bytes = std::move(bytes);
    k.pending.reset();
    k.input = 0;
    return;
  }
  kept_.erase(it);
}

bool TrialResults::Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes) {
  // Asked for every piece the module writes: with nothing kept, no key is
  // made (its copy of `detail` would be an allocation a piece).
  if (kept_.empty()) return false;
  const auto it = kept_.find({source, detail});
  if (it == kept_.end()) return false;
  bool made = true;
  if (it->second.pending != nullptr) {
    made = it->second.pending->Wait(bytes);
    pendingHeld_ -= it->second.input;
  } else {
    *bytes = std::move(it->second.bytes);
    held_ -= bytes->size();
  }
  // Forgotten even when making it failed, so a second Take for the pair finds nothing.
  kept_.erase(it);
  return made;
}

}  // namespace hostkit
