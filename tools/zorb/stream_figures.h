// The download figures of a container that `inspect --stream` prints and
// `report` draws: the transfer rate and latency the user gives, and the
// figures of the stream model at them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "container/stream_model.h"
#include "hostkit/movie/movie.h"

namespace zorb::cli {

// The link the download is modelled on: one sequential transfer at a rate,
// after a latency.
struct Link {
  double bitsPerSecond = 1e6;
  double latencySeconds = 0;
  double SecondsFor(uint64_t bytes) const { return container::TransferSeconds(bytes, bitsPerSecond, latencySeconds); }
};

inline constexpr const char* kDefaultRate = "1M";
// --rate and --latency on `sub`, their help after `prefix` ("with --stream: ").
void AddLinkOptions(CLI::App* sub, std::string* rate, double* latencyMs, const std::string& prefix = "");

// A rate as the user writes it: a number with an optional k, M or G
// (thousands, millions, billions), then an optional unit: bits per second
// without one or with "bit", "bit/s", "bps" or "b"; bytes per second with
// "B", "B/s", "Bps" or "byte". So "56k" is 56,000 bits per second, "10Mbit"
// ten million, "2MB/s" sixteen million. False with `problem` saying what
// is wrong.
bool ParseRate(const std::string& text, double* bitsPerSecond, std::string* problem);
// The link of --rate and --latency (milliseconds, from 0 to an hour); ends
// the command as wrong usage when either is not one.
Link LinkOf(const char* command, const std::string& rate, double latencyMs);
// "1 Mbit/s", "56 kbit/s", "1.5 Gbit/s".
std::string RateText(double bitsPerSecond);
// "0.109 s", "2 min 05 s".
std::string SecondsText(double seconds);

// The movie file a player would otherwise download whole: the given one's
// size, or the size rebuilt from the container.
struct MovieFileSize {
  uint64_t bytes = 0;
  bool given = false;
};

// What inspect --stream and report read: the container, its stream model,
// and the movie it was made from when one is given.
struct StreamInputs {
  container::Container container;
  container::StreamModel model;
  std::shared_ptr<const hostkit::Movie> movie;  // null when none was given
  MovieFileSize movieSize;
};
// Reads them, ending the command with one line when a file is not of its
// kind, is damaged, or the movie is not the one the container was made
// from. `moviePath` may be empty.
void LoadStreamInputs(const char* command, const std::string& containerPath, const std::string& moviePath,
                      StreamInputs* out);
// Why `movie` cannot be the source of `c` ("chunk 17 (\"snd \") has 1200
// bytes in the movie and 1300 in the container"), or "": every chunk of the
// data area kept under its own tag has its size in the movie.
std::string SourceProblem(const hostkit::Movie& movie, container::Container& c);

// The figures as one document. Without `withPositions` the key "positions"
// holds null, a place PrintStreamJson fills by streaming them (a score may
// have millions).
nlohmann::ordered_json StreamJson(const container::StreamModel& model, const Link& link, const MovieFileSize& movie);
// The document of StreamJson, with its positions, on standard output.
void PrintStreamJson(const nlohmann::ordered_json& doc, const container::StreamModel& model, const Link& link);
// The same figures for a person.
void PrintStream(const std::string& name, const nlohmann::ordered_json& doc, const container::StreamModel& model,
                 const Link& link);

// A member as people name it: 1:5 "logo".
std::string MemberText(const container::MemberArrival& a);
// "bitmap", "sound", "text", "script", "other", or "" for a type not known.
const char* MemberTypeName(uint32_t type);

}  // namespace zorb::cli
