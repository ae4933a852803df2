// Identifiers as text, for reports and the command line.
#pragma once

#include <string>

#include "module/host/tav_types.h"

namespace hostkit {

// "{0b91a0c4-1d2e-4f3a-8b5c-6d7e8f901a2b}", the usual GUID spelling.
std::string IdText(const tav::TavId& id);
// The name of a well-known interface, service or class ("HostHandles"), else
// IdText.
std::string IdName(const tav::TavId& id);

}  // namespace hostkit
