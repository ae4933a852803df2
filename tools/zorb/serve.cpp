// zorb serve DIR: a local web server for the player page and the containers
// in DIR, so a publisher can watch a movie play while it downloads. Each
// response can be held to a link rate and a latency, so the download on a
// slow line can be seen on this machine.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "hostkit/files/file_descriptor.h"
#include "output_file.h"
#include "stream_figures.h"
#include "web_files.h"

namespace zorb::cli {

namespace {

namespace fs = std::filesystem;

const char* const kCommand = "serve";
constexpr int kDefaultPort = 8000;

struct ServeOptions {
  std::string dir;
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::string rate;  // empty: as fast as the connection takes it
  double latencyMs = 0;
};

// What every response is held to.
struct Pace {
  double bytesPerSecond = 0;  // 0: no limit
  std::chrono::microseconds latency{0};
};

const char* ContentType(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The file under `root` (canonical) that a request path names, or an empty
// path with `status` 403 or 404. A path is refused when a segment is "..",
// or when the file it leads to, symbolic links followed, is outside root.
fs::path Resolve(const fs::path& root, const std::string& requestPath, int* status) {
  *status = 404;
  if (requestPath.empty() || requestPath[0] != '/' || requestPath.find('\0') != std::string::npos ||
      requestPath.find('\\') != std::string::npos) {
    *status = 403;
    return {};
  }
  fs::path relative;
  size_t at = 1;
  while (at <= requestPath.size()) {
    const size_t end = std::min(requestPath.find('/', at), requestPath.size());
    const std::string segment = requestPath.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      *status = 403;
      return {};
    }
    relative /= segment;
  }
  std::error_code ec;
  const fs::path file = fs::canonical(root / relative, ec);
  if (ec) return {};
  // Inside root: root itself, or root's path and a separator before the rest.
  const std::string r = root.string(), f = file.string();
  if (f.size() < r.size() || f.compare(0, r.size(), r) != 0 ||
      (f.size() > r.size() && r != "/" && f[r.size()] != '/')) {
    *status = 403;
    return {};
  }
  if (!fs::is_regular_file(file, ec)) return {};
  return file;
}

// Sends [offset, offset + length) of the open file at the pace, in pieces of
// about a fiftieth of a second each, timed against the response's own start
// so that the rate holds over the whole response.
bool SendPaced(int fd, size_t offset, size_t length, httplib::DataSink& sink, const Pace& pace,
               const std::atomic<bool>& stopping) {
  const auto start = std::chrono::steady_clock::now();
  const size_t piece =
      pace.bytesPerSecond > 0 ? std::clamp<size_t>(size_t(pace.bytesPerSecond / 50), 1024, 64 * 1024) : 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[piece]);
  size_t sent = 0;
  while (sent < length) {
    if (stopping.load()) return false;
    const size_t n = std::min(piece, length - sent);
    const ssize_t got = ::pread(fd, buffer.get(), n, static_cast<off_t>(offset + sent));
    if (got <= 0) return false;  // the file shrank or cannot be read: the response ends short
    if (pace.bytesPerSecond > 0) {
      // A piece goes once it would have arrived whole at the rate.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(double(sent + size_t(got)) / pace.bytesPerSecond));
      std::this_thread::sleep_until(due);
    }
    if (!sink.write(buffer.get(), size_t(got))) return false;
    sent += size_t(got);
  }
  return true;
}

// Whether one range of a Range header has bytes in a file of `size`: one
// that starts inside it, or a suffix of at least one byte of a file that
// has any. The library marks a missing end as -1.
bool AnySatisfiable(const httplib::Ranges& ranges, uint64_t size) {
  for (const auto& [first, last] : ranges) {
    if (first >= 0 && static_cast<uint64_t>(first) < size) return true;
    if (first < 0 && last > 0 && size > 0) return true;
  }
  return false;
}

// The page and its reader from zorb itself, the rest from DIR.
void Handle(const fs::path& root, const Pace& pace, const std::atomic<bool>& stopping, const httplib::Request& req,
            httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  if (pace.latency.count() > 0) std::this_thread::sleep_for(pace.latency);
  const std::string path = req.path == "/" ? "/player.html" : req.path;
  for (size_t i = 0; i < kWebFileCount; ++i) {
    const WebFile& w = kWebFiles[i];
    if (path == std::string("/") + w.name) {
      res.set_content(reinterpret_cast<const char*>(w.bytes), w.size, ContentType(w.name));
      return;
    }
  }
  int status = 404;
  const fs::path file = Resolve(root, path, &status);
  if (file.empty()) {
    res.status = status;
    res.set_content(status == 403 ? "403: outside the served folder\n" : "404: no such file\n",
                    "text/plain; charset=utf-8");
    return;
  }
  auto fd = std::make_shared<hostkit::FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd->valid() || ::fstat(fd->get(), &info) != 0) {
    res.status = 403;
    res.set_content(std::string("403: ") + std::strerror(errno) + "\n", "text/plain; charset=utf-8");
    return;
  }
  // The library answers a Range request from the provider with 206, even
  // for a range that starts past the end, where it would send nothing: a
  // reader must hear that its range lies outside the file.
  res.set_header("Accept-Ranges", "bytes");
  if (!req.ranges.empty() && !AnySatisfiable(req.ranges, static_cast<uint64_t>(info.st_size))) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(info.st_size));
    return;
  }
  res.set_content_provider(static_cast<size_t>(info.st_size), ContentType(file),
                           [fd, &pace, &stopping](size_t offset, size_t length, httplib::DataSink& sink) {
                             return SendPaced(fd->get(), offset, length, sink, pace, stopping);
                           });
}

// A file name as it stands in a URL: anything but letters, digits and
// "-._~" percent-encoded.
std::string UrlPart(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::strchr("-._~", c) != nullptr) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

std::string UrlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

void RunServe(const ServeOptions& o, const CommonOptions& common) {
  std::error_code ec;
  const fs::path root = fs::canonical(o.dir, ec);
  if (ec) Fail(kCommand, o.dir + ": cannot be served: " + ec.message());
  if (!fs::is_directory(root)) Fail(kCommand, o.dir + ": is not a folder", kExitUsage);
  Pace pace;
  if (!o.rate.empty()) {
    double bits = 0;
    std::string problem;
    if (!ParseRate(o.rate, &bits, &problem)) Fail(kCommand, "--rate: " + problem, kExitUsage);
    pace.bytesPerSecond = bits / 8;
  }
  const Link link = LinkOf(kCommand, o.rate.empty() ? kDefaultRate : o.rate, o.latencyMs);
  pace.latency = std::chrono::microseconds(static_cast<int64_t>(link.latencySeconds * 1e6));

  // A browser that goes away mid-response is no reason to end.
  std::signal(SIGPIPE, SIG_IGN);
  std::atomic<int> cancel{0};
  CancelOnSignal signals(cancel);
  std::atomic<bool> stopping{false};

  httplib::Server server;
  // Idle connections are let go soon, so stopping waits for none for long.
  server.set_keep_alive_timeout(1);
  server.Get(".*",
             [&](const httplib::Request& req, httplib::Response& res) { Handle(root, pace, stopping, req, res); });
  if (!common.quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }
  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port(o.host);
    if (port <= 0) Fail(kCommand, o.host + ": no port could be bound: " + std::strerror(errno));
  } else if (!server.bind_to_port(o.host, port)) {
    Fail(kCommand, o.host + ":" + std::to_string(port) + ": cannot be bound: " + std::strerror(errno));
  }
  const std::string base = "http://" + UrlHost(o.host) + ":" + std::to_string(port) + "/";
  std::printf("zorb serve: %s on %s", o.dir.c_str(), base.c_str());
  if (pace.bytesPerSecond > 0) std::printf(" at %s", RateText(pace.bytesPerSecond * 8).c_str());
  if (o.latencyMs > 0) std::printf(", %g ms latency", o.latencyMs);
  std::printf("\n");
  // The page of each container there, to open.
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".zorb" && it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The page predicts its times for the link it is told of.
  std::string query;
  if (!o.rate.empty()) query += "&rate=" + UrlPart(o.rate);
  if (o.latencyMs > 0) query += "&latency=" + UrlPart(std::to_string(std::lround(o.latencyMs)));
  for (const std::string& name : names) {
    std::printf("  %splayer.html?src=%s%s\n", base.c_str(), UrlPart(name).c_str(), query.c_str());
  }
  if (names.empty()) std::printf("  %splayer.html?src=NAME.zorb%s\n", base.c_str(), query.c_str());
  std::fflush(stdout);

  std::atomic<bool> ended{false};
  bool listened = true;
  std::thread listener([&] {
    listened = server.listen_after_bind();
    ended.store(true);
  });
  while (cancel.load() == 0 && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopping.store(true);
  server.stop();
  listener.join();
  if (const int signal = CancelOnSignal::Signal(); signal != 0) Fail(kCommand, "stopped", SignalExitCode(signal));
  if (!listened) Fail(kCommand, base + ": the server stopped: " + std::strerror(errno));
}

}  // namespace

void SetupServe(CLI::App& app, CommonOptions& common) {
  auto o = std::make_shared<ServeOptions>();
  CLI::App* sub = app.add_subcommand("serve", "serve the player page and the containers in a folder, on this machine");
  sub->add_option("DIR", o->dir, "the folder whose files are served (the player page and its reader come with zorb)")
      ->required();
  sub->add_option("--host", o->host, "the address to listen on")->capture_default_str();
  sub->add_option("--port", o->port, "the port to listen on; 0 picks a free one (the address is printed)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  sub->add_option("--rate", o->rate,
                  "hold every response to this rate (default: no limit), written as for inspect --stream: 56k, "
                  "1M (1 Mbit/s), 10Mbit, 2MB/s");
  sub->add_option("--latency", o->latencyMs, "milliseconds every response waits before it begins (default 0)")
      ->type_name("MS");
  AddSharedFlags(sub, common, kQuiet);
  SetExample(sub,
             "  zorb serve build/example --rate 2Mbit --latency 80\n"
             "  then open http://127.0.0.1:8000/player.html?src=example.zorb");
  sub->callback([o, &common]() { RunServe(*o, common); });
}

}  // namespace zorb::cli
