#include "hostkit/codecs/trial_results.h"

namespace hostkit {

void TrialResults::Clear() {
  kept_.clear();
  held_ = 0;
}

void TrialResults::Keep(const std::shared_ptr<const ByteSource>& source, std::string detail,
                        std::vector<uint8_t> bytes) {
  if (!keeping_ || source == nullptr || bytes.size() > kBudget - held_) return;
  try {
    auto [it, added] = kept_.try_emplace({source.get(), std::move(detail)}, Kept{source, {}});
    held_ -= it->second.bytes.size();
    held_ += bytes.size();
    it->second.bytes = std::move(bytes);
  } catch (...) {
    // Not kept: the module's next request is made again, that is all.
  }
}

bool TrialResults::Take(const ByteSource* source, const std::string& detail, std::vector<uint8_t>* bytes) {
  const auto it = kept_.find({source, detail});
  if (it == kept_.end()) return false;
  *bytes = std::move(it->second.bytes);
  held_ -= bytes->size();
  kept_.erase(it);
  return true;
}

}  // namespace hostkit
