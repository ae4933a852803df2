/*
 * Matches each address passed to NoteRelease against the watched ones and appends the name of a
 * match, with both lists under one mutex.
 */
#include "hostkit/release_log.h"

#include <algorithm>

namespace hostkit {

void NoteRelease(ReleaseLog& log, const void* object) {
  const std::lock_guard lock(log.mutex_);
  const auto it =
      std::find_if(log.watched_.begin(), log.watched_.end(), [&](const auto& w) { return w.first == object; });
  if (it != log.watched_.end()) log.releases_.push_back(it->second);
}

void ReleaseLog::Watch(tav::ITavUnknown* object, std::string name) {
  void* identity = nullptr;
  if (object == nullptr || object->QueryInterface(tav::kIID_ITavUnknown, &identity) != tav::kOk) return;
  // Only the address is kept, for comparing later; holding a reference would put off the object's
  // last Release.
  static_cast<tav::ITavUnknown*>(identity)->Release();
  const std::lock_guard lock(mutex_);
  watched_.emplace_back(identity, std::move(name));
}

std::vector<std::string> ReleaseLog::Releases() const {
  const std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace hostkit
