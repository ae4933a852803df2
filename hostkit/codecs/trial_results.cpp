#include "hostkit/codecs/trial_results.h"

namespace hostkit {

void TrialResults::Clear() {
  // Pieces still being made finish into what their makers hold.
  kept_.clear();
  held_ = 0;
  pendingHeld_ = 0;
}

void TrialResults::Keep(const std::shared_ptr<const ByteSource>& source, std::string detail,
                        std::vector<uint8_t> bytes) {
  if (!keeping_ || source == nullptr || bytes.size() > kBudget - held_) return;
  try {
    auto [it, added] = kept_.try_emplace({source.get(), std::move(detail)}, Kept{source, {}, nullptr, 0});
    if (it->second.pending != nullptr) return;  // being made already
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

bool TrialResults::Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes) {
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
  kept_.erase(it);
  return made;
}

}  // namespace hostkit
