// direct_reader.cc -- reading buckets without consuming them.
#include "agent/figures/direct_reader.h"

#include "agent/identity/server_identity.h"
#include "agent/reading/segment.h"

namespace vostrel::agent {

StatsView readSegments(const std::string& configDir, double now, std::optional<int> onlyServer) {
  StatsView view;
  view.generatedAt = now;
  view.source = "segments";
  for (const auto& d : listDescriptors(configDir, nullptr)) {
    if (onlyServer && d.pid != *onlyServer) continue;
    ServerView server;
    // Without the daemon's configuration: the derived names.
    Identity identity = identify({}, d, findRunRecord(configDir, d));
    server.name = identity.name;
    server.family = identity.family;
    server.root = identity.root;
    server.descriptor = d;
    SegmentStatus status = statSegment(d.shmid);
    std::string why;
    auto segment = Segment::attach(d, true, &why);
    if (!segment) {
      server.state =
          (!status.exists || status.removed) ? ServerState::kWithdrawn : ServerState::kUnreadable;
      view.servers.push_back(std::move(server));
      continue;
    }
    // Unconsumed extension counts too, when its segment is sound (read-only, like the result's).
    if (d.extension >= 0)
      segment->setExtension(ExtensionSegment::attach(d, segment->facts(), nullptr));
    server.configVersion = segment->configVersion();
    if (server.configVersion == kWithdrawnVersion) {
      server.state = ServerState::kWithdrawn;
    } else {
      // Before attaching, a segment that nobody is attached to belongs to a
      // server that has stopped.
      server.state = status.attachments == 0 ? ServerState::kStopped : ServerState::kAlive;
    }
    ServerTotals totals(d.structures);
    for (int b = 0; b < segment->buckets(); ++b) {
      BucketReading reading;
      if (readBucket(*segment, b, 1000, false, reading) != Take::kTaken) {
        // Busy or not ours to lock: a display may read without the lock.
        const ResultStruct& bucket = segment->bucket(b);
        reading.global = bucket.globalUpdated == 1;
        reading.site = bucket.siteUpdated == 1;
        reading.category = bucket.categoryUpdated == 1;
        reading.data = bucket;
      }
      totals.absorb(b, reading, segment->config());
    }
    ServerFigures figures = totals.figures();
    server.totals = figures.figures;
    for (const auto& site : figures.sites) {
      SiteView sv{site.name, site.figures, {}, {}};
      for (const auto& c : site.categories) sv.categories.push_back({c.name, c.figures, {}});
      server.sites.push_back(std::move(sv));
    }
    server.noSite.totals = noSiteFigures(figures);
    view.servers.push_back(std::move(server));
  }
  return view;
}

}  // namespace vostrel::agent
