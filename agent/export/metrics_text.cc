// metrics_text.cc -- Prometheus text format 0.0.4, rendered from the figure table.
#include "agent/export/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agent/files/clean_text.h"

namespace vostrel::agent {
namespace {

// One labeled object to render. The figures are borrowed from the StatsView, which must outlive
// the list.
struct Labeled {
  std::string labels;  // without braces
  const Figures* figures;
};

// Whole numbers below 9e15, where a double is still exact, are written in full: 1234567890 stays
// so, where %.9g would give 1.23456789e+09. Others get nine significant digits. NaN is tested
// first, since printf's spelling of it varies.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[64];
  if (value == std::floor(value) && std::fabs(value) < 9e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.9g", value);
  }
  return text;
}

const char* typeName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void header(std::string& out, const std::string& name, const std::string& help, Kind kind) {
  out += "# HELP " + name + " " + help + "\n";
  out += "# TYPE " + name + " " + typeName(kind) + "\n";
}

// Cumulative buckets up to +Inf, then the sum and the count.
void histogramSeries(std::string& out, const std::string& name, const std::string& labels,
                     const Histogram& h) {
  // The comma belongs to the prefix, so that le can follow directly whether or not there are other
  // labels.
  const std::string prefix = labels.empty() ? "" : labels + ",";
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
    // Each slot counts its own bucket alone, while the format wants running sums: counts of 2, 3
    // and 1 are written as 2, 5 and 6.
    cumulative += h.counts[i];
    char le[32];
    std::snprintf(le, sizeof le, "%g", kHistogramBounds[i]);
    out.append(name).append("_bucket{").append(prefix).append("le=\"").append(le).append("\"} ");
    out.append(number(static_cast<double>(cumulative))).append("\n");
  }
  // The array has one slot more than there are bounds; what lies above the last bound is added
  // here, for +Inf.
  cumulative += h.counts[kHistogramBuckets];
  out +=
      name + "_bucket{" + prefix + "le=\"+Inf\"} " + number(static_cast<double>(cumulative)) + "\n";
  out += name + "_sum{" + labels + "} " + number(h.sum) + "\n";
  // The format expects this to equal the +Inf bucket. It is taken from h.count, so the histogram
  // must keep that equal to the sum of its slots.
  out += name + "_count{" + labels + "} " + number(static_cast<double>(h.count)) + "\n";
}

// The series of one entry: one per labeled object, with its code when it has one.
void series(std::string& out, const std::string& name, const FigureInfo& figure,
            const std::vector<Labeled>& objects) {
  for (const auto& s : objects) {
    std::string labels = s.labels;
    // Both additions start with a comma, so the object's own labels must not be empty;
    // metricsText() puts at least the server label there.
    if (figure.code) labels += std::string(",code=\"") + figure.code + "\"";
    if (figure.protocol) labels += std::string(",protocol=\"") + figure.protocol + "\"";
    if (figure.histogram) {
      histogramSeries(out, name, labels, (*s.figures).*figure.histogram);
    } else {
      out.append(name).append("{").append(labels).append("} ");
      out.append(number(valueOf(figure, *s.figures))).append("\n");
    }
  }
}

// Every family of one level in the table's order: the entries sharing a metric, together; with
// `legacy`, then the families under their previous names.
void emitLevel(std::string& out, std::span<const FigureInfo> table, Level level,
               const std::string& prefix, const std::vector<Labeled>& objects, bool legacy) {
  // The format wants one HELP and TYPE per family with its series together. The first entry of a
  // metric at this level writes the header with its own help and kind, then the inner loop writes
  // the series of all entries sharing the name.
  std::set<std::string> done;
  for (const auto& figure : table) {
    // The level is tested before the insert, so an entry not exported at this level does not use
    // up the name for a later one that is.
    if (!(figure.metricLevels & level) || !done.insert(figure.metric).second) continue;
    const std::string name = prefix + figure.metric;
    header(out, name, figure.help, figure.kind);
    for (const auto& member : table) {
      // Compared as strings: both are char pointers, and == on them would compare addresses.
      if ((member.metricLevels & level) && std::string(member.metric) == figure.metric) {
        series(out, name, member, objects);
      }
    }
  }
  if (!legacy) return;
  for (const auto& figure : table) {
    // An old name is written only where the entry is exported under its new name too, at this same
    // level.
    if (!(figure.metricLevels & figure.legacyLevels & level) || !figure.legacyMetric) {
      continue;
    }
    FigureInfo old = figure;
    old.code = nullptr;  // the class is in the old name
    std::string help = figure.help;
    // Needs a help text that ends in a full stop. "Responses sent." with code 4xx and metric
    // responses_total at site level becomes "Responses sent (class 4xx); the previous name of
    // vostrel_site_responses_total."
    help.pop_back();  // its full stop
    help += std::string(figure.code ? " (class " + std::string(figure.code) + ")" : "") +
            "; the previous name of " + prefix + figure.metric + ".";
    header(out, prefix + figure.legacyMetric, help, figure.kind);
    series(out, prefix + figure.legacyMetric, old, objects);
  }
}

}  // namespace

std::string escapeLabel(const std::string& raw) {
  // The page is UTF-8: a value that is not clean costs its own bytes, never the scrape.
  const std::string value = replaceUnclean(raw);
  std::string out;
  // One pass over the input, so a backslash added by an escape is not escaped again: a"b\c becomes
  // a\"b\\c.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricsText(const StatsView& view, const MetricsOptions& options,
                        std::span<const FigureInfo> table) {
  // Filled while the vostrel_up lines are written and rendered at the end, because a family's
  // lines may not be interleaved with another's.
  std::vector<Labeled> servers, sites, categories;
  std::string out;
  header(out, "vostrel_up",
         "1 while the server's processes are attached to its segment, 0 once it stopped.",
         Kind::kGauge);
  const std::string host =
      options.host.empty() ? "" : "host=\"" + escapeLabel(options.host) + "\",";
  // A withdrawn server stays with its last totals (up 0) unless another of its name is listed:
  // one series per name.
  std::set<std::string> listed;
  // A full pass of its own, since a withdrawn server may stand in the list before the one that
  // replaced it.
  for (const auto& s : view.servers) {
    if (s.state != ServerState::kWithdrawn) listed.insert(s.name);
  }
  std::vector<const ServerView*> exported;
  for (const auto& s : view.servers) {
    // The insert runs for withdrawn servers only and succeeds once per unlisted name. From
    // withdrawn a, alive a, withdrawn b, withdrawn b, the alive a and the first b are exported.
    if (s.state != ServerState::kWithdrawn || listed.insert(s.name).second) exported.push_back(&s);
  }
  for (const ServerView* each : exported) {
    const ServerView& s = *each;
    std::string server = host + "server=\"" + escapeLabel(s.name) + "\"";
    out += "vostrel_up{" + server + "} " + (s.state == ServerState::kAlive ? "1" : "0") + "\n";
    // Points into the view, not into a local copy, so it stays valid as these vectors grow.
    servers.push_back({server, &s.totals});
    for (const auto& site : s.sites) {
      std::string siteLabels = server + ",site=\"" + escapeLabel(site.name) + "\"";
      sites.push_back({siteLabels, &site.totals});
      for (const auto& c : site.categories) {
        categories.push_back({siteLabels + ",category=\"" + escapeLabel(c.name) + "\"", &c.totals});
      }
    }
  }
  header(out, "vostrel_server_info",
         "The measured server's family, process id, segment, server root and how it meters its "
         "SSL connections (1 per process).",
         Kind::kGauge);
  // A second loop over the same servers, because the vostrel_up samples have to be complete before
  // this family begins.
  for (const ServerView* each : exported) {
    const ServerView& s = *each;
    out += "vostrel_server_info{" + host + "server=\"" + escapeLabel(s.name) + "\",family=\"" +
           escapeLabel(s.family) + "\",pid=\"" + std::to_string(s.descriptor.pid) + "\",shmid=\"" +
           std::to_string(s.descriptor.shmid) + "\",root=\"" + escapeLabel(s.root) + "\",tls=\"" +
           escapeLabel(s.descriptor.tls) + "\"} 1\n";
  }
  emitLevel(out, table, kServer, "vostrel_server_", servers, options.legacy);
  emitLevel(out, table, kSite, "vostrel_site_", sites, options.legacy);
  emitLevel(out, table, kCategory, "vostrel_category_", categories, options.legacy);
  return out;
}

}  // namespace vostrel::agent
