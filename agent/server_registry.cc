// server_registry.cc -- finding, attaching, publishing, consuming, dropping.
#include "agent/server_registry.h"

#include <sys/stat.h>

#include <set>

namespace vostrel::agent {

// Keeps one Entry per descriptor path in servers_, takes it from attached to stopped or withdrawn,
// and adds what its segment's buckets hold to running totals. scan() matches the entries with the
// descriptor files and attaches new servers. consume() reads the buckets through consumeOne() and
// absorb(), samples the totals into the series and saves them; stats() and history() only copy
// from the entries. Two fields carry the state: withdrawnAt above 0 means withdrawn, otherwise a
// null segment means stopped. scan() has to run before the first consume(), which discards the
// saved totals that no server has claimed.
struct ServerRegistry::Entry {
  Descriptor descriptor;
  std::optional<RunRecord> run;
  Identity identity;
  std::string name;                  // identity.name, or "<name>#<pid>" beside a live namesake
  std::unique_ptr<Segment> segment;  // null once stopped
  ServerTotals totals;
  Series series;
  std::map<std::string, Series> siteSeries;
  std::map<std::pair<std::string, std::string>, Series> categorySeries;
  int32_t configVersion = 0;
  bool carries = false;
  double firstSeen = 0;
  double lastConsumed = 0;
  int busy = 0;                   // consecutive consumptions that found a bucket busy
  int foreign = 0;                // consecutive consumptions that skipped a forged semId
  double withdrawnAt = 0;         // 0 while not withdrawn
  std::string extensionRefused;   // why the named extension segment was refused, as last logged
  bool extensionDropped = false;  // an absurd extension block was logged (once per server)

  explicit Entry(const Descriptor& d) : descriptor(d), totals(d.structures) {}
};

// The saved totals wait in saved_ under the server's name until addServer() finds the same name,
// pid and segment id. A file that cannot be used is not fatal: saved_ stays empty. The body must
// read options_, since the parameter has been moved from.
ServerRegistry::ServerRegistry(std::string configDir, RegistryOptions options, Log log)
    : configDir_(std::move(configDir)), options_(std::move(options)), log_(std::move(log)) {
  if (options_.totalsPath.empty()) return;
  std::string why;
  auto saved = loadTotals(options_.totalsPath, &why);
  if (!saved) {
    log_(options_.totalsPath + " refused (" + why + "); the totals start from zero");
    return;
  }
  for (auto& server : *saved) saved_[server.name] = std::move(server);
}

// With live server 100 already named "web", newcomer 200 becomes "web#200"; had 100 stopped, it
// would become "web#100" and 200 would take "web". Withdrawn servers are passed over, so their
// names do not block a newcomer.
void ServerRegistry::name(Entry& entry) {
  entry.identity = identify(namings_, entry.descriptor, entry.run);
  const std::string& base = entry.identity.name;
  entry.name = base;
  for (auto& [path, other] : servers_) {
    if (other.get() == &entry || other->withdrawnAt > 0 || other->name != base) continue;
    if (other->segment) {
      entry.name = base + "#" + std::to_string(entry.descriptor.pid);
      log_("server " + std::to_string(entry.descriptor.pid) + " is named " + entry.name +
           ": live server " + std::to_string(other->descriptor.pid) + " has the name " + base +
           " (a servers: entry of the configuration can name them apart)");
    } else {
      other->name = base + "#" + std::to_string(other->descriptor.pid);
    }
  }
}

void ServerRegistry::setNamings(std::vector<ServerNaming> namings) {
  namings_ = std::move(namings);
  // All names are cleared first, so that name() compares only with names given in this pass and
  // not with leftovers of the previous entries.
  for (auto& [path, entry] : servers_) entry->name.clear();
  for (auto& [path, entry] : servers_) name(*entry);
}

void ServerRegistry::saveTotals() {
  std::vector<SavedServer> servers;
  for (const auto& [path, entry] : servers_) {
    if (entry->withdrawnAt > 0) continue;
    servers.push_back(
        {entry->name, entry->descriptor.pid, entry->descriptor.shmid, entry->totals.figures()});
  }
  std::string why;
  if (::vostrel::agent::saveTotals(options_.totalsPath, servers, &why)) {
    lastSaveProblem_.clear();
  } else if (why != lastSaveProblem_) {
    // A failing save recurs at each consumption, so the reason is logged only when it differs from
    // the last one. A successful save clears it, and the same failure is then logged again.
    log_(why);
    lastSaveProblem_ = why;
  }
}

// Defaulted here and not in the header because deleting the unique_ptr<Entry> values needs the
// complete Entry type.
ServerRegistry::~ServerRegistry() = default;

// Tries every listed server at once; one that could not take the block is tried again by scan()
// and consumeOne(). With a null block nothing is written, and carries merely becomes false.
void ServerRegistry::setConfig(std::unique_ptr<ConfigInfo> block) {
  block_ = std::move(block);
  for (auto& [path, entry] : servers_) publishIfNeeded(*entry);
}

void ServerRegistry::publishIfNeeded(Entry& entry) {
  if (!entry.segment) return;
  // The version is read even when nothing gets published, so the views show what the segment holds
  // at present. After a successful publish it has to be read again.
  entry.configVersion = entry.segment->configVersion();
  if (!block_) {
    entry.carries = false;
    return;
  }
  entry.carries = entry.segment->carries(*block_);
  if (entry.carries) return;
  switch (entry.segment->publish(*block_)) {
    case Segment::Publish::kPublished:
      entry.configVersion = entry.segment->configVersion();
      entry.carries = true;
      log_("published configuration version " + std::to_string(entry.configVersion) +
           " into segment " + std::to_string(entry.descriptor.shmid) + " of server " +
           std::to_string(entry.descriptor.pid));
      break;
    case Segment::Publish::kWithdrawn:  // the next consumption drops it
    case Segment::Publish::kReadOnly:
      break;
  }
}

// Can be called repeatedly: it returns at once when there is no segment, an extension is already
// attached, or the descriptor names none (a negative id). After a refusal scan() calls it again,
// and extensionRefused keeps an unchanged reason out of the log.
void ServerRegistry::attachExtension(Entry& entry) {
  if (!entry.segment || entry.segment->extension() || entry.descriptor.extension < 0) return;
  std::string why;
  auto extension = ExtensionSegment::attach(entry.descriptor, *entry.segment, &why);
  if (!extension) {
    if (why != entry.extensionRefused) {
      log_("server " + std::to_string(entry.descriptor.pid) + ": " + why +
           "; metered from its result records only");
    }
    entry.extensionRefused = why;
    return;
  }
  entry.extensionRefused.clear();
  log_("server " + std::to_string(entry.descriptor.pid) + ": extension segment " +
       std::to_string(extension->shmid()) + " attached");
  entry.segment->setExtension(std::move(extension));
}

void ServerRegistry::absorb(Entry& entry, int bucket, const BucketReading& reading) {
  // Sites and categories are named from the block this agent published, never from the
  // segment's copy: the agent's group can write that, and its names would reach every output.
  static const ConfigInfo kNoSites{};
  std::string dropped = entry.totals.absorb(bucket, reading, block_ ? *block_ : kNoSites);
  if (!dropped.empty() && !entry.extensionDropped) {
    log_("server " + std::to_string(entry.descriptor.pid) + ": extension bucket " +
         std::to_string(bucket) + " dropped for this consumption: " + dropped +
         " (said once per server)");
    entry.extensionDropped = true;
  }
}

// The steps depend on each other: the run record feeds the name, and the name is the key into
// saved_. Restoring comes before any bucket is absorbed. A failed attachment leaves no Entry
// behind, so the next scan() tries the path again.
void ServerRegistry::addServer(const Descriptor& descriptor, double now) {
  std::string why;
  auto segment = Segment::attach(descriptor, false, &why);
  if (!segment) {
    // The first failure creates an empty string here, which differs from the reason and so gets
    // logged; later scans stay silent until the reason changes.
    auto& last = problems_[descriptor.path];
    if (last != why) log_(descriptor.path + ": " + why);
    last = why;
    return;
  }
  problems_.erase(descriptor.path);
  auto entry = std::make_unique<Entry>(descriptor);
  entry->segment = std::move(segment);
  entry->firstSeen = now;
  entry->run = findRunRecord(configDir_, descriptor);
  name(*entry);
  log_("found server " + std::to_string(descriptor.pid) + " named " + entry->name + " (" +
       entry->identity.family + ", segment " + std::to_string(descriptor.shmid) + ", " +
       std::to_string(descriptor.structures) + " buckets)");
  // The same process and segment as before the agent's restart: its totals go on.
  if (auto it = saved_.find(entry->name); it != saved_.end() && it->second.pid == descriptor.pid &&
                                          it->second.shmid == descriptor.shmid) {
    entry->totals.restore(it->second.figures);
    log_("server " + entry->name + ": totals continue from " + options_.totalsPath);
    saved_.erase(it);
  }
  attachExtension(*entry);
  publishIfNeeded(*entry);
  servers_[descriptor.path] = std::move(entry);
}

ServerRegistry::Entry* ServerRegistry::handedFrom(const Descriptor& d) {
  for (auto& [path, entry] : servers_) {
    if (path != d.path && entry->segment && entry->withdrawnAt == 0 &&
        entry->descriptor.shmid == d.shmid && entry->descriptor.structures == d.structures) {
      return entry.get();
    }
  }
  return nullptr;
}

void ServerRegistry::takeOver(const std::string& from, const Descriptor& d) {
  auto node = servers_.extract(from);
  Entry& entry = *node.mapped();
  const int32_t before = entry.descriptor.pid;
  // The same server under its new process: its name, totals, history and segment go on.
  const int extension = entry.descriptor.extension;
  const int extensionFor = entry.descriptor.extensionFor;
  entry.descriptor = d;
  if (entry.segment && entry.segment->extension()) {
    entry.descriptor.extension = extension;
    entry.descriptor.extensionFor = extensionFor;
  }
  entry.run = findRunRecord(configDir_, d);
  node.key() = d.path;
  servers_.insert(std::move(node));
  log_("server " + std::to_string(before) + " (" + entry.name + ") handed over to process " +
       std::to_string(d.pid) + " (segment " + std::to_string(d.shmid) + ")");
}

void ServerRegistry::scan(double now) {
  std::vector<std::string> skipped;
  auto found = listDescriptors(configDir_, &skipped);
  std::set<std::string> present;
  std::set<std::string> listed;
  std::set<std::string> claimed;  // entries whose segment a new descriptor names: not withdrawn
  for (const auto& d : found) listed.insert(d.path);
  for (const auto& d : found) {
    present.insert(d.path);
    auto it = servers_.find(d.path);
    if (it != servers_.end() && (it->second->descriptor.shmid != d.shmid ||
                                 it->second->descriptor.structures != d.structures)) {
      log_("server " + std::to_string(d.pid) + " announced a new segment");
      servers_.erase(it);
      it = servers_.end();
    }
    if (it == servers_.end()) {
      // A descriptor of a segment already known under another process: a hand-over (the
      // process that stays after a daemonizing start), not a new server. While the old file
      // is still there the hand-over is under way; the new one is taken once it has gone.
      if (Entry* from = handedFrom(d)) {
        // The claim passes the checks a new server's descriptor does (who created the segment,
        // who owns the file) before the entry follows it; until then (a launcher that wrote
        // it is still on its way out) the entry stays as it is, never withdrawn for it.
        claimed.insert(from->descriptor.path);
        std::string why;
        if (!Segment::attach(d, false, &why)) {
          auto& last = problems_[d.path];
          if (last != why) log_(d.path + ": " + why);
          last = why;
        } else if (listed.count(from->descriptor.path) == 0) {
          problems_.erase(d.path);
          takeOver(from->descriptor.path, d);
        }
        continue;
      }
      addServer(d, now);
      continue;
    }
    // The companion file is written just after the descriptor file.
    it->second->descriptor.tls = d.tls;
    if (!it->second->segment || !it->second->segment->extension()) {
      it->second->descriptor.extension = d.extension;
      it->second->descriptor.extensionFor = d.extensionFor;
      attachExtension(*it->second);
    }
    if (it->second->segment) publishIfNeeded(*it->second);
  }
  for (const auto& reason : skipped) {
    std::string path = reason.substr(0, reason.find(": "));
    present.insert(path);  // a file being written is not a deleted one
    // A file or directory this user may not read hides a server: said once, with the cure.
    if (reason.find("cannot open") != std::string::npos) {
      auto& last = problems_[path];
      if (last != reason) log_(reason);
      last = reason;
    }
  }
  bool waiting = false;
  for (const auto& path : claimed) waiting = waiting || servers_.count(path) > 0;
  // Looked at again soon for a few seconds only: a claim that stays refused (another user's
  // file) is left to the ordinary scans.
  if (!waiting) {
    handOverSince_ = 0;
  } else if (handOverSince_ == 0) {
    handOverSince_ = now;
  }
  handOverPending_ = waiting && now - handOverSince_ < kHandOverWindowSeconds;
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (present.count(it->first) == 0 && claimed.count(it->first) == 0) {
      withdraw(*it->second, now, "descriptor file deleted");
    }
    it = expired(*it->second, now) ? servers_.erase(it) : std::next(it);
  }
  for (auto it = problems_.begin(); it != problems_.end();) {
    it = present.count(it->first) ? std::next(it) : problems_.erase(it);
  }
}

// The Entry stays in servers_ with a null segment. consumeOne() goes on checking the segment id,
// so a later removal still turns it into a withdrawn one.
void ServerRegistry::stop(Entry& entry) {
  entry.totals.clearLevels();
  entry.segment.reset();
  log_("server " + std::to_string(entry.descriptor.pid) + " stopped (segment " +
       std::to_string(entry.descriptor.shmid) + " has no other attachment)");
}

// The last reading must come before the reset, which gives up the segment. A server that had
// already stopped has nothing left to read and is only marked. Since 0 stands for "not withdrawn",
// `now` has to be above 0.
void ServerRegistry::withdraw(Entry& entry, double now, const std::string& why) {
  if (entry.withdrawnAt > 0) return;
  entry.withdrawnAt = now;
  log_("server " + std::to_string(entry.descriptor.pid) + " withdrawn (" + why + ")");
  if (entry.segment) {
    for (int b = 0; b < entry.segment->buckets(); ++b) {
      BucketReading reading;
      readWithdrawnBucket(*entry.segment, b, reading);
      absorb(entry, b, reading);
    }
  }
  entry.totals.clearLevels();
  entry.segment.reset();
}

bool ServerRegistry::expired(const Entry& entry, double now) const {
  // Withdrawn at 1000 with 300 seconds to keep, an entry expires at 1300; with 0 it expires at
  // once, because 0 >= 0 holds.
  return entry.withdrawnAt > 0 && now - entry.withdrawnAt >= options_.keepWithdrawnSeconds;
}

bool ServerRegistry::consumeOne(Entry& entry, double now) {
  if (entry.withdrawnAt > 0) return false;
  const std::string segmentName = "segment " + std::to_string(entry.descriptor.shmid);
  // The attachment count is taken before the buckets are read. A count of 1 then means the
  // server's processes had gone before the reading began; counted afterwards, a last flush could
  // fall between the reading and the count and be lost by stop().
  SegmentStatus status = statSegment(entry.descriptor.shmid);
  if (!status.exists || status.removed) {
    withdraw(entry, now, segmentName + " removed");
    return false;
  }
  if (!entry.segment) return true;  // stopped: still listed until withdrawn
  if (entry.segment->configVersion() == kWithdrawnVersion) {
    withdraw(entry, now, segmentName + " marked -2");
    return false;
  }
  bool anyBusy = false;
  bool anyForeign = false;
  for (int b = 0; b < entry.segment->buckets(); ++b) {
    BucketReading reading;
    std::string why;
    switch (readBucket(*entry.segment, b, options_.bucketWaitMs, true, reading, &why)) {
      case Take::kTaken:
        absorb(entry, b, reading);
        break;
      case Take::kBusy:
        anyBusy = true;
        break;
      case Take::kGone:
        withdraw(entry, now, "semaphore of bucket " + std::to_string(b) + " gone");
        return false;
      case Take::kForeign:
        // The counter changes only after the loop, so every skipped bucket of a logged round is
        // named. Rounds 0, 60, 120 and so on of an unbroken run are logged; at a 10 second
        // interval that is one every ten minutes.
        if (entry.foreign % 60 == 0) {
          log_("server " + std::to_string(entry.descriptor.pid) + ": bucket " + std::to_string(b) +
               " skipped: " + why);
        }
        anyForeign = true;
        break;
    }
  }
  entry.foreign = anyForeign ? entry.foreign + 1 : 0;
  // The increment sits behind the &&, so busy grows only in rounds that met a busy bucket, and the
  // first such round is logged.
  if (anyBusy && entry.busy++ % 60 == 0) {
    log_("server " + std::to_string(entry.descriptor.pid) +
         ": a bucket stayed busy; its counts wait for the next consumption");
  }
  if (!anyBusy) entry.busy = 0;
  entry.lastConsumed = now;
  publishIfNeeded(entry);
  // The agent's own attachment counts as one, so 1 or less means nobody else is left. The buckets
  // have been read by now.
  if (status.attachments <= 1) stop(entry);
  return true;
}

void ServerRegistry::consume(double now) {
  for (auto it = servers_.begin(); it != servers_.end();) {
    Entry& entry = *it->second;
    if (!consumeOne(entry, now)) {
      it = expired(entry, now) ? servers_.erase(it) : std::next(it);
      continue;
    }
    ServerFigures figures = entry.totals.figures();
    // A site or category seen for the first time had nothing at the previous
    // sample, so its first counts already give a rate.
    const bool hasPrevious = !entry.series.samples().empty();
    // Both values must be taken before entry.series gets its new sample below, or the previous
    // time would be the present one. With a last sample at 100 and a site first seen at 110 with
    // 50 requests, its series becomes 0 at 100 and 50 at 110.
    const double previous = hasPrevious ? entry.series.samples().back().time : 0;
    auto sample = [&](Series& series, const Figures& f, double keep) {
      if (series.samples().empty() && hasPrevious) series.add(previous, Figures{}, keep);
      series.add(now, f, keep);
    };
    entry.series.add(now, figures.figures, options_.keepSeconds);
    for (const auto& site : figures.sites) {
      sample(entry.siteSeries[site.name], site.figures, options_.keepSeconds);
      for (const auto& category : site.categories) {
        // Category series serve only the rates in stats(), since history() does not return them.
        // They are therefore kept for just over the rate window, 31 seconds by default against 900
        // for servers and sites.
        sample(entry.categorySeries[{site.name, category.name}], category.figures,
               options_.rateWindow + 1);
      }
    }
    ++it;
  }
  // Saved servers not found by now have gone while the agent was away.
  saved_.clear();
  // Saved only after every server has been read, so the file holds the totals of one whole round.
  if (!options_.totalsPath.empty()) saveTotals();
}

StatsView ServerRegistry::stats(double now) const {
  StatsView view;
  view.generatedAt = now;
  view.source = "agent";
  view.interval = options_.interval;
  view.rateWindow = options_.rateWindow;
  for (const auto& [path, entry] : servers_) {
    ServerView server;
    server.name = entry->name;
    server.family = entry->identity.family;
    server.root = entry->identity.root;
    server.descriptor = entry->descriptor;
    // Withdrawal is tested first because withdraw() also drops the segment; the other way round a
    // withdrawn server would show as stopped.
    server.state = entry->withdrawnAt > 0 ? ServerState::kWithdrawn
                   : entry->segment       ? ServerState::kAlive
                                          : ServerState::kStopped;
    server.configVersion = entry->configVersion;
    server.carriesConfig = entry->carries;
    server.firstSeen = entry->firstSeen;
    server.lastConsumed = entry->lastConsumed;
    ServerFigures figures = entry->totals.figures();
    server.totals = figures.figures;
    server.rates = entry->series.rates(options_.rateWindow);
    for (const auto& site : figures.sites) {
      SiteView sv;
      sv.name = site.name;
      sv.totals = site.figures;
      // A site can have totals but no series yet, for instance when they were restored and no
      // consumption has followed. Its rates then keep their initial value; find() is used because
      // operator[] would insert and is not allowed in a const method.
      if (auto it = entry->siteSeries.find(site.name); it != entry->siteSeries.end()) {
        sv.rates = it->second.rates(options_.rateWindow);
      }
      for (const auto& category : site.categories) {
        CategoryView cv;
        cv.name = category.name;
        cv.totals = category.figures;
        auto it = entry->categorySeries.find({site.name, category.name});
        if (it != entry->categorySeries.end()) cv.rates = it->second.rates(options_.rateWindow);
        sv.categories.push_back(std::move(cv));
      }
      server.sites.push_back(std::move(sv));
    }
    view.servers.push_back(std::move(server));
  }
  return view;
}

HistoryView ServerRegistry::history(double now) const {
  HistoryView view;
  view.generatedAt = now;
  view.window = options_.keepSeconds;
  for (const auto& [path, entry] : servers_) {
    ServerHistory server;
    server.server = entry->name;
    server.pid = entry->descriptor.pid;
    server.samples.assign(entry->series.samples().begin(), entry->series.samples().end());
    for (const auto& site : entry->totals.figures().sites) {  // in the order of the stats
      auto it = entry->siteSeries.find(site.name);
      // A site without samples is left out here, though stats() lists it.
      if (it == entry->siteSeries.end()) continue;
      server.sites.push_back(
          {site.name, {it->second.samples().begin(), it->second.samples().end()}});
    }
    view.servers.push_back(std::move(server));
  }
  return view;
}

}  // namespace vostrel::agent
