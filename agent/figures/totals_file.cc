// totals_file.cc -- writing and checking the agent's saved totals.
#include "agent/figures/totals_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace vostrel::agent {
namespace {

// Turns per-server totals into line-based text and back, and moves that text to and from disk.
// Writing walks servers, sites and categories in nested order, so a figure line does not name its
// owner: it belongs to the nearest header line above it. Reading replays the same walk through
// TotalsReading, whose `current` and `level` hold that position, and one refused line drops the
// whole result. The same `kept` test picks the figures in both directions, and the clamps applied
// when writing match the bounds tested when reading.
constexpr const char* kHead = "vostrel-totals 1";
constexpr std::size_t kMaxName = 256;
constexpr int64_t kMaxWhole = 999999999999999;  // 15 digits: exact as a double too
constexpr double kMaxSeconds = 1e12;

// A derived figure is computed again from the kept ones.
bool kept(const FigureInfo& figure, Level level) {
  // `figure.levels` is a bit mask of the levels a figure exists at. A gauge or derived figure is
  // not written, and a line naming one is refused on reading as an unknown figure.
  return figure.kind != Kind::kGauge && !derivedFigure(figure) && (figure.levels & level);
}

// A space separates fields and a newline separates lines, so neither may appear raw in a name: "a
// b%" becomes "a%20b%25". The loop variable is unsigned so that a byte such as 0xC3 gives the hex
// indices 12 and 3 rather than a negative one.
std::string encoded(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reverses `encoded`, accepting upper-case hex digits only. The length limit applies to the
// decoded bytes, so an escape counts as one.
std::optional<std::string> decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    // Both digits must lie inside the text: "%2" has size 2 and is refused, while "%2F" has size 3
    // and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (int k = 1; k <= 2; ++k) {
      char h = text[i + static_cast<std::size_t>(k)];
      // For "%2F" the first digit gives 2, the second 2 * 16 + 15 = 47, which is '/'.
      value *= 16;
      if (h >= '0' && h <= '9') {
        value += static_cast<unsigned>(h - '0');
      } else if (h >= 'A' && h <= 'F') {
        value += static_cast<unsigned>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    out += static_cast<char>(value);
    i += 2;
  }
  if (out.empty() || out.size() > kMaxName) return std::nullopt;
  return out;
}

// Digits only, with no sign or blank. The checks on length and characters come first because
// std::stoll throws on text that is not a number or does not fit; 15 digits always fit an int64_t.
std::optional<int64_t> whole(const std::string& text) {
  if (text.empty() || text.size() > 15 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t value = std::stoll(text);
  if (value > kMaxWhole) return std::nullopt;
  return value;
}

// The character set keeps out forms that strtod would accept by itself: "inf", "nan", hexadecimal
// and leading blanks. What it lets through is caught afterwards: "1.2.3" leaves `end` short of the
// text's end, and "1e999" overflows to infinity.
std::optional<double> seconds(const std::string& text) {
  if (text.empty() || text.size() > 32 ||
      text.find_first_not_of("0123456789.e+-") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 ||
      value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

// Seventeen significant digits bring back the same double when read, so a save and a load do not
// shift a sum.
std::string secondsText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// What is written stays within what is read back: a count or a time beyond the bounds (words
// a member of the agent's group wrote into an extension bucket) is kept at the bound.
int64_t clampedWhole(int64_t value) { return std::clamp<int64_t>(value, 0, kMaxWhole); }
// Positive infinity becomes kMaxSeconds; negative infinity and NaN fail `value > 0` and become 0.
// Finite values are clamped to the range.
double clampedSeconds(double value) {
  return std::isfinite(value) ? std::clamp(value, 0.0, kMaxSeconds) : value > 0 ? kMaxSeconds : 0;
}

void figuresLines(std::string& out, const Figures& f, Level level,
                  std::span<const FigureInfo> table) {
  for (const auto& figure : table) {
    if (!kept(figure, level)) continue;
    // Appended piece by piece: GCC 12 at -O3 reports `" " + std::string` as an overlap.
    auto field = [&out](const std::string& text) {
      out += ' ';
      out += text;
    };
    out += figure.key;
    if (figure.histogram) {
      const Histogram& h = f.*figure.histogram;
      // The count is the buckets' sum, which must stay within the bound as well.
      std::vector<uint64_t> counts;
      uint64_t total = 0;
      for (uint64_t c : h.counts) {
        // `room` is what the earlier buckets left below the bound. With counts 999999999999998, 5
        // and 3, the first is kept whole, the second is cut to 1 and the third to 0, so the total
        // is exactly kMaxWhole.
        const uint64_t room = static_cast<uint64_t>(kMaxWhole) - total;
        counts.push_back(std::min(c, room));
        total += counts.back();
      }
      field(secondsText(clampedSeconds(h.sum)));
      // The total written is that of the clamped counts, not h.count, because takeFigure refuses a
      // histogram whose count differs from the sum of its buckets.
      field(std::to_string(total));
      for (uint64_t c : counts) field(std::to_string(c));
    } else if (figure.whole) {
      field(std::to_string(clampedWhole(f.*figure.whole)));
    } else {
      field(secondsText(clampedSeconds(f.*figure.seconds)));
    }
    out += "\n";
  }
}

// Splits at every single space and keeps empty pieces: "a  b" gives "a", "" and "b", so a doubled
// space shifts the fields instead of being forgiven. An empty line gives one empty word, which is
// why callers may read w[0] without a check.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t space = line.find(' ', start);
    if (space == std::string::npos) space = line.size();
    out.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

// One figure line into `f`; the reason when it is refused.
std::string takeFigure(const std::vector<std::string>& w, Figures& f, Level level,
                       std::set<std::string>& seen, std::span<const FigureInfo> table) {
  const FigureInfo* figure = nullptr;
  for (const auto& entry : table) {
    if (w[0] == entry.key && kept(entry, level)) figure = &entry;
  }
  if (!figure) return "unknown figure \"" + w[0] + "\" at this level";
  // `seen` covers only the section being filled; enter() empties it, so the same key may appear
  // again under the next header.
  if (!seen.insert(w[0]).second) return "figure " + w[0] + " given twice";
  if (figure->histogram) {
    Histogram& h = f.*figure->histogram;
    // The key, the sum and the count take three words, followed by one per bucket. The length has
    // to be settled before w[3 + i] is read below.
    if (w.size() != 3 + h.counts.size()) return "histogram " + w[0] + " has the wrong length";
    auto sum = seconds(w[1]);
    auto count = whole(w[2]);
    if (!sum || !count) return "histogram " + w[0] + " has a bad sum or count";
    uint64_t total = 0;
    for (std::size_t i = 0; i < h.counts.size(); ++i) {
      auto c = whole(w[3 + i]);
      if (!c) return "histogram " + w[0] + " has a bad count";
      // Buckets are stored before the total is checked, so a refused line can leave `f` half
      // filled. That is harmless because parseTotals then returns nothing of what was read.
      h.counts[i] = static_cast<uint64_t>(*c);
      total += h.counts[i];
    }
    if (total != static_cast<uint64_t>(*count)) return "histogram " + w[0] + " does not add up";
    h.sum = *sum;
    h.count = total;
    return {};
  }
  if (w.size() != 2) return "figure " + w[0] + " needs one value";
  if (figure->whole) {
    auto value = whole(w[1]);
    if (!value) return "figure " + w[0] + " is not a count";
    f.*figure->whole = *value;
  } else {
    auto value = seconds(w[1]);
    if (!value) return "figure " + w[0] + " is not a number of seconds";
    f.*figure->seconds = *value;
  }
  return {};
}

}  // namespace

// The figures of a server or site must come before its first child header, since a header
// redirects all figure lines after it. The closing "end" tells a complete text from one that stops
// early.
std::string formatTotals(const std::vector<SavedServer>& servers,
                         std::span<const FigureInfo> table) {
  std::string out = std::string(kHead) + "\n";
  for (const auto& s : servers) {
    out += "server " + encoded(s.name) + " " + std::to_string(s.pid) + " " +
           std::to_string(s.shmid) + "\n";
    figuresLines(out, s.figures.figures, kServer, table);
    for (const auto& site : s.figures.sites) {
      out += "site " + encoded(site.name) + "\n";
      figuresLines(out, site.figures, kSite, table);
      for (const auto& category : site.categories) {
        out += "category " + encoded(category.name) + "\n";
        figuresLines(out, category.figures, kCategory, table);
      }
    }
  }
  out += "end\n";
  return out;
}

namespace {

// What the lines read so far built, and where the next figure line goes.
struct TotalsReading {
  std::vector<SavedServer> servers;
  // Server names must be unique in the whole text, site names within their server and category
  // names within their site. Names are compared decoded, so "A" and "%41" are duplicates.
  std::set<std::string> names, siteNames, categoryNames, seen;
  Level level = kServer;
  // Points into the vectors under `servers`, where a push_back may move the elements. Each method
  // that pushes therefore calls enter() with the new element before another figure line is taken.
  Figures* current = nullptr;

  // The figure lines that follow go to `figures`, at `at`.
  std::string enter(Figures& figures, Level at) {
    current = &figures;
    level = at;
    seen.clear();
    return {};
  }

  // Each answers the reason when the line is refused, empty when it is taken.
  std::string server(const std::vector<std::string>& w) {
    if (w.size() != 4) return "malformed server line";
    auto name = decoded(w[1]);
    // Plain numbers, -1 when absent: GCC 12 takes optionals built in a ternary for
    // uninitialized under the thread sanitizer's instrumentation.
    long pid = -1;
    long shmid = -1;
    if (auto value = whole(w[2])) pid = *value;
    if (auto value = whole(w[3])) shmid = *value;
    // An absent number stays -1 and fails these ranges, and the upper bounds keep both casts to
    // int below lossless.
    if (!name || pid < 1 || pid > 4194304 || shmid < 0 || shmid > 2147483647) {
      return "malformed server line";
    }
    if (servers.size() == kMaxSavedServers) return "too many servers";
    if (!names.insert(*name).second) return "server " + *name + " given twice";
    servers.push_back({*name, static_cast<int>(pid), static_cast<int>(shmid), {}});
    siteNames.clear();
    return enter(servers.back().figures.figures, kServer);
  }

  std::string site(const std::vector<std::string>& w) {
    auto name = w.size() == 2 ? decoded(w[1]) : std::nullopt;
    if (servers.empty() || !name) return "malformed site line";
    auto& sites = servers.back().figures.sites;
    if (sites.size() == static_cast<std::size_t>(kMaxSites)) return "too many sites";
    if (!siteNames.insert(*name).second) return "site " + *name + " given twice";
    sites.push_back({*name, {}, {}});
    categoryNames.clear();
    return enter(sites.back().figures, kSite);
  }

  std::string category(const std::vector<std::string>& w) {
    auto name = w.size() == 2 ? decoded(w[1]) : std::nullopt;
    // A category needs an open site, as the calls to back() below rely on both lists having an
    // element.
    if (servers.empty() || servers.back().figures.sites.empty() || level == kServer || !name) {
      return "malformed category line";
    }
    auto& categories = servers.back().figures.sites.back().categories;
    if (categories.size() == static_cast<std::size_t>(kMaxCategories)) {
      return "too many categories";
    }
    if (!categoryNames.insert(*name).second) return "category " + *name + " given twice";
    categories.push_back({*name, {}});
    return enter(categories.back().figures, kCategory);
  }

  std::string figure(const std::vector<std::string>& w, std::span<const FigureInfo> table) {
    if (!current) return "a figure before any server";
    return takeFigure(w, *current, level, seen, table);
  }

  // The figures the file does not hold, from the ones it does.
  void derive() {
    for (auto& saved : servers) {
      deriveFigures(saved.figures.figures);
      for (auto& each : saved.figures.sites) {
        deriveFigures(each.figures);
        for (auto& inner : each.categories) deriveFigures(inner.figures);
      }
    }
  }
};

}  // namespace

std::optional<std::vector<SavedServer>> parseTotals(const std::string& text, std::string* why,
                                                    std::span<const FigureInfo> table) {
  int number = 0;
  auto fail = [&](const std::string& reason) -> std::optional<std::vector<SavedServer>> {
    *why = "line " + std::to_string(number) + ": " + reason;
    return std::nullopt;
  };
  if (text.size() > kMaxTotalsFile) return fail("larger than " + std::to_string(kMaxTotalsFile));
  // getline returns an unterminated last line like any other, so a missing final newline has to be
  // noticed here.
  if (text.empty() || text.back() != '\n') return fail("cut short");
  TotalsReading reading;
  bool ended = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ++number;
    if (ended) return fail("text after the end");
    if (number == 1) {
      if (line != kHead) return fail("not a totals file of this version");
      continue;
    }
    const std::vector<std::string> w = words(line);
    std::string problem;
    // "end" with further words is not an end line; it goes on to be looked up as a figure key.
    if (w[0] == "end" && w.size() == 1) {
      ended = true;
    } else if (w[0] == "server") {
      problem = reading.server(w);
    } else if (w[0] == "site") {
      problem = reading.site(w);
    } else if (w[0] == "category") {
      problem = reading.category(w);
    } else {
      problem = reading.figure(w, table);
    }
    if (!problem.empty()) return fail(problem);
  }
  if (!ended) return fail("no end line");
  reading.derive();
  return std::move(reading.servers);
}

namespace {

// The agent stamps its file's modification time just before it renames it into place, so its
// change time (set by that rename) follows within moments. A file renamed away and back by
// someone who may write data/ (an older one put back while the agent was down) has a change
// time long after: nobody but the clock sets a change time.
constexpr double kRenameSlackSeconds = 0.5;

// With a modification time of 100.0, a change time of 100.2 passes and one of 160.0 does not. A
// chmod, chown or new link also moves the change time, so touching the file in these ways gets it
// refused as well.
bool renamedSinceWritten(const struct stat& st) {
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
  const double changed = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec * 1e-9;
  return changed - modified > kRenameSlackSeconds;
}

}  // namespace

bool saveTotals(const std::string& path, const std::vector<SavedServer>& servers,
                std::string* why) {
  const std::string text = formatTotals(servers);
  std::string temporary = path + ".XXXXXX";
  // mkostemp replaces the X's in the string itself, so `temporary` holds the real name from here
  // on. Being beside `path` keeps the rename within one directory, and readers see either the old
  // file or the complete new one.
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // Stamped after the fsync, so that only the rename comes between the two times.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0 && futimens(fd, nullptr) == 0;
  // close() stands first so that the descriptor is released even when an earlier step failed; its
  // own error also counts as a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the directory is on disk.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  // For a bare file name rfind gives npos, npos + 1 wraps to 0 and `dir` is empty, hence ".". A
  // failure here does not change the answer, as the new file is already in place.
  int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

std::optional<std::vector<SavedServer>> loadTotals(const std::string& path, std::string* why) {
  // O_NOFOLLOW makes a symbolic link at `path` fail to open, and O_NONBLOCK keeps a FIFO there
  // from blocking the agent. The checks below use the open descriptor, so they concern the very
  // file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<SavedServer>{};
    *why = "cannot open: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    problem = "owned by user " + std::to_string(st.st_uid) + ", not by the agent";
  } else if (st.st_nlink != 1) {
    problem = "has " + std::to_string(st.st_nlink) + " links";
  } else if (renamedSinceWritten(st)) {
    problem = "renamed or changed after it was written (an older file put back?)";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxTotalsFile) {
    problem = "larger than " + std::to_string(kMaxTotalsFile) + " bytes";
  }
  std::string text;
  if (problem.empty()) {
    char buffer[65536];
    ssize_t got;
    // The file may grow after fstat, so the loop bounds the text itself. It stops at most one
    // buffer past the limit, and parseTotals then refuses the size.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxTotalsFile) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0) problem = "cannot read: " + std::string(std::strerror(errno));
  }
  close(fd);
  if (!problem.empty()) {
    *why = problem;
    return std::nullopt;
  }
  return parseTotals(text, why);
}

}  // namespace vostrel::agent
