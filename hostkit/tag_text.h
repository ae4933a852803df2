// How a tag reads in text. Every message that names a tag, in the host kit,
// the reader and the command line, does so with TagText, so a tag looks the
// same whoever reports it.
#pragma once

#include <string>

#include "module/host/tav_types.h"

namespace hostkit {

// A tag's four bytes, first byte first: printable ASCII as itself, a
// backslash or any other byte as \xNN (snd , \x00\x00\x00\x01).
std::string TagChars(tav::Tag tag);

// A tag as a message names it: its characters in double quotes ("BITD",
// "\x00\x00\x00\x01").
std::string TagText(tav::Tag tag);

}  // namespace hostkit
