// A movie described in JSON: byte order, configuration, cast libraries and
// their members with the media files they take their data from, the score
// order, and extra chunks. The README's "Movie manifests" section is the
// reference for the format.
//
// Chunk indices follow the manifest's order: each cast library's "CAS*",
// then each of its members' "CASt" and that member's chunks ("BITD" from
// "image", "snd " from "sound", "ediM" from "media", "STXT" from "text",
// "SCRP" from "script", then its own "chunks"); then the top-level "chunks";
// "Sord" last.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/movie/movie_builder.h"

namespace zorb::cli {

// Tags of the chunks that hold a text's and a script's own text (UTF-8).
inline constexpr tav::Tag kTagText = tav::MakeTag("STXT");
inline constexpr tav::Tag kTagScript = tav::MakeTag("SCRP");

// Parses `text` and reads the media it names (relative paths resolve against
// `folder`) into a builder. Null on the first problem, with `error` set to one
// line "<name>: <JSON path of the field>: <what is wrong>", for example
// "example.json: castLibraries[0].members[2].image: media/x.png: cannot be
// read (No such file or directory)".
std::unique_ptr<hostkit::MovieBuilder> ParseManifest(std::string_view text, const std::string& name,
                                                     const std::filesystem::path& folder, std::string* error,
                                                     std::vector<std::string>* reads = nullptr);

// The manifest at `path`, named in errors as `path` is written; its paths are
// relative to its own folder. `reads`, when given, gets the path of every
// file the manifest made it read.
std::unique_ptr<hostkit::MovieBuilder> LoadManifest(const std::string& path, std::string* error,
                                                    std::vector<std::string>* reads = nullptr);

}  // namespace zorb::cli
