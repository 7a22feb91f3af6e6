// table_view.cc -- fixed-width tables for the terminal.
#include "agent/table_view.h"

#include <cstdio>
#include <ctime>

namespace vostrel::agent {
namespace {

// Turns a StatsView into plain text for a terminal, either a traffic table per server or one
// descriptive line per server. statsTable walks servers, then their sites, then their categories,
// and passes each level to row, whose column widths have to agree with the heading. Small
// formatters turn single values into cells and give "-" where there is nothing to show. No state
// is kept between calls.
std::string format(const char* fmt, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, values...);
  return text;
}

// Without a positive span there is no interval to speak of, so the cell is "-" and not a
// misleading 0.0.
std::string rate(const Rates& r, double value) {
  return r.span > 0 ? format("%.1f", value) : std::string("-");
}

std::string row(const std::string& name, const Figures& f, const Rates& r, bool category) {
  std::optional<double> mean;
  // With nothing answered the mean stays unset, which avoids a division by zero and makes
  // humanSeconds print "-".
  if (f.answered > 0) mean = f.responseTime / static_cast<double>(f.answered);
  // A 30-byte name is kept whole; a 31-byte one becomes its first 29 bytes and "~", so the columns
  // after it stay aligned.
  std::string label = name.size() > 30 ? name.substr(0, 29) + "~" : name;
  auto dash = [&](int64_t value) { return category ? std::string("-") : std::to_string(value); };
  // The strings built in the arguments live until this full expression ends, so their c_str()
  // pointers hold while format runs. Widths here must match the heading in statsTable.
  return format("%-30s %10lld %8s %10s %10s %6s %6s %6s %6lld %6lld %6s %6lld %9s\n", label.c_str(),
                static_cast<long long>(f.requests), rate(r, r.requests).c_str(),
                category ? "-" : humanBytes(static_cast<double>(f.receivedBytes)).c_str(),
                humanBytes(static_cast<double>(f.sentBytes)).c_str(), dash(f.status3xx).c_str(),
                dash(f.status4xx).c_str(), dash(f.status5xx).c_str(),
                static_cast<long long>(f.errors), static_cast<long long>(f.aborted),
                dash(f.open).c_str(), static_cast<long long>(f.pending),
                humanSeconds(mean).c_str());
}

std::string endpoints(const Descriptor& d) {
  std::string text;
  for (const auto& e : d.endpoints) {
    text += (text.empty() ? "" : ",") + e.address + ":" + std::to_string(e.port);
  }
  return text.empty() ? "-" : text;
}

}  // namespace

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB. The stop at 4, the last index of units, keeps larger values in TiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? format("%.0f B", bytes) : format("%.1f %s", bytes, units[unit]);
}

std::string humanSeconds(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  if (*seconds < 1) return format("%.1f ms", *seconds * 1000);
  return format("%.2f s", *seconds);
}

std::string statsTable(const StatsView& view) {
  std::string out;
  if (view.servers.empty()) return "no measured servers\n";
  if (view.source == "segments") {
    out += "(read from the segments: counts not yet consumed; no daemon answered)\n";
  }
  for (const auto& s : view.servers) {
    out +=
        format("server %d  %s  %s  segment %d  config version %d\n", s.descriptor.pid,
               s.descriptor.family.c_str(), s.state.c_str(), s.descriptor.shmid, s.configVersion);
    out += format("%-30s %10s %8s %10s %10s %6s %6s %6s %6s %6s %6s %6s %9s\n", "", "REQUESTS",
                  "REQ/S", "IN", "OUT", "3XX", "4XX", "5XX", "ERR", "ABORT", "OPEN", "PEND",
                  "MEAN RT");
    out += row("(all)", s.totals, s.rates, false);
    for (const auto& site : s.sites) {
      // The indent is part of the label, so it uses up two of the 30 bytes here and four for a
      // category.
      out += row("  " + site.name, site.totals, site.rates, false);
      for (const auto& c : site.categories) out += row("    " + c.name, c.totals, c.rates, true);
    }
    out += "\n";
  }
  return out;
}

std::string serversTable(const StatsView& view) {
  if (view.servers.empty()) return "no measured servers\n";
  std::string out = format("%-8s %-9s %-10s %8s %7s %7s %-9s  %s\n", "PID", "FAMILY", "STATE",
                           "SEGMENT", "BUCKETS", "VERSION", "TLS", "ENDPOINTS");
  for (const auto& s : view.servers) {
    // Widths repeat those of the heading above; change both together.
    out += format("%-8d %-9s %-10s %8d %7d %7d %-9s  %s\n", s.descriptor.pid,
                  s.descriptor.family.c_str(), s.state.c_str(), s.descriptor.shmid,
                  s.descriptor.structures, s.configVersion, s.descriptor.tls.c_str(),
                  endpoints(s.descriptor).c_str());
  }
  return out;
}

}  // namespace vostrel::agent
