// doctor_command.cc -- explaining a measured (or unmeasured) server, one finding a line.
#include "agent/cli/doctor_command.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "agent/cli/api_client.h"
#include "agent/config/agent_dirs.h"
#include "agent/config/config_file.h"
#include "agent/config/settings.h"
#include "agent/files/access_check.h"
#include "agent/identity/descriptor.h"
#include "agent/identity/server_identity.h"
#include "agent/reading/metering_check.h"
#include "agent/reading/process_probe.h"
#include "agent/reading/segment.h"
#include "common/layout/agent_files.h"
#include "common/layout/state_files.h"

namespace vostrel::agent {
namespace {

// Explains why a server is or is not metered, one finding a line, and makes the exit status 1 once
// a problem was found. checkProcess goes from the running process to its shim, start settings,
// agent directory and descriptor, and stops early where later steps would have nothing to work on.
// With a descriptor, checkRegistered goes on to the segment, the registration file and the agent's
// answer; without one the adapter log is asked for a reason. Without a pid, doctorCommand does
// this for each server root and then checks the descriptor files.
constexpr std::size_t kLogLinesRead = 200;

class Findings {
 public:
  void ok(const std::string& text) { std::cout << "ok: " << text << "\n"; }
  void note(const std::string& text) { std::cout << "note: " << text << "\n"; }
  // The only kind of finding that changes the exit status, and nothing resets it; a note leaves it
  // alone.
  void problem(const std::string& text) {
    std::cout << "problem: " << text << "\n";
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// NAME=VALUE pairs of /proc/PID/environ (the environment the process started with).
std::map<std::string, std::string> environmentOf(int pid) {
  std::map<std::string, std::string> env;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  // Entries end in a NUL byte, so a value that contains a line feed stays whole.
  while (std::getline(in, entry, '\0')) {
    // Split at the first equals sign, since a value may hold more: A=b=c gives A the value b=c.
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The variables the shim and the readers take from a server's environment.
constexpr const char* kStartVariables[] = {"LD_PRELOAD",
                                           "WEB_SERVER",
                                           "WEB_SERVER_ROOT",
                                           files::kAgentDirVariable,
                                           files::kStateDirVariable,
                                           files::kGroupVariable,
                                           "VOSTREL_SERVER_CONFIG"};

// What a server was started with, and where that was read.
struct StartSettings {
  std::map<std::string, std::string> env;
  std::string source;  // empty: nothing could be read
  // A variable that is unset and one set to nothing both come back empty; callers cannot tell them
  // apart.
  std::string setting(const char* name) const {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }
};

// The systemd unit a process runs in ("nginx.service"), from its cgroup; empty when none.
std::string unitOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // The last part of the path is the unit: 0::/system.slice/nginx.service gives nginx.service.
    std::size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string unit = line.substr(slash + 1);
    // The suffix alone has 8 characters, so a name has to stand before it; a line that ends
    // otherwise, in a scope for instance, is passed over.
    if (unit.size() > 8 && unit.ends_with(".service")) return unit;
  }
  return {};
}

// One Environment= line's assignments, as systemd splits them: on blanks, with double quotes
// around an assignment that holds one and a backslash before a quote or a backslash.
void environmentAssignments(const std::string& value, std::map<std::string, std::string>& env) {
  std::string word;
  bool quoted = false;
  bool any = false;
  auto flush = [&] {
    // A word without an equals sign, or with nothing before it, is dropped. The line "A=b c" D=e,
    // quotes included, gives A the value b c and D the value e.
    if (std::size_t eq = word.find('='); any && eq != std::string::npos && eq > 0) {
      env[word.substr(0, eq)] = word.substr(eq + 1);
    }
    word.clear();
    any = false;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Takes the next character as it is, so an escaped quote does not end the quoting. Outside
    // quotes a backslash is an ordinary character.
    if (quoted && c == '\\' && i + 1 < value.size()) {
      word += value[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      flush();
    } else {
      word += c;
      any = true;
    }
  }
  // The last word has no blank behind it that would have stored it.
  flush();
}

// The Environment= settings of a unit's drop-ins in /etc and /run, in the order systemd reads
// them (by file name; a later one wins); `files` gets the drop-ins read.
std::map<std::string, std::string> unitEnvironment(const std::string& unit,
                                                   std::vector<std::string>* files) {
  std::map<std::string, std::string> byName;  // file name -> path: /run's after /etc's
  for (const char* base : {"/etc/systemd/system/", "/run/systemd/system/"}) {
    const std::string dir = base + unit + ".d";
    DIR* d = opendir(dir.c_str());
    // A unit without drop-ins in this place is no error.
    if (d == nullptr) continue;
    while (struct dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      // A file called just .conf has 5 characters and is left out.
      if (name.size() > 5 && name.ends_with(".conf")) {
        std::string path = dir;
        byName[name] = path.append("/").append(name);
      }
    }
    closedir(d);
  }
  std::map<std::string, std::string> env;
  // The map sorts by file name across both directories: 10-a.conf from /run comes before 20-b.conf
  // from /etc, and an assignment in the second overwrites the same name from the first.
  for (const auto& [name, path] : byName) {
    std::ifstream in(path);
    std::string line;
    // Starts anew for each file: a section does not reach from one drop-in into the next.
    bool service = false;
    while (std::getline(in, line)) {
      // Any section header switches this on or off, so an Environment= line under another section
      // is ignored.
      if (!line.empty() && line.front() == '[') service = line.rfind("[Service]", 0) == 0;
      if (service && line.rfind("Environment=", 0) == 0) {
        environmentAssignments(line.substr(std::strlen("Environment=")), env);
      }
    }
    files->push_back(path);
  }
  return env;
}

// The environment a server started with: its own, unless it was written over (nginx sets its
// title there: none of the shim's variables is left, yet the shim is loaded), then its unit's
// drop-ins.
StartSettings startSettingsOf(int pid) {
  StartSettings start;
  start.env = environmentOf(pid);
  for (const char* name : kStartVariables) {
    // One known name is enough to accept the process's own environment, whatever its value.
    if (start.env.count(name)) {
      start.source = "/proc/" + std::to_string(pid) + "/environ";
      return start;
    }
  }
  // Whatever was parsed from the overwritten area is dropped, so that fragments do not mix with
  // the unit's values.
  start.env.clear();
  if (const std::string unit = unitOf(pid); !unit.empty()) {
    std::vector<std::string> files;
    start.env = unitEnvironment(unit, &files);
    // source is filled only when something was found; checkProcess reads an empty one as start
    // settings unknown.
    if (!start.env.empty()) {
      start.source = "the drop-ins of " + unit + " (";
      for (std::size_t i = 0; i < files.size(); ++i) start.source += (i ? ", " : "") + files[i];
      start.source += ")";
    }
  }
  return start;
}

// Brings directories to one form for comparison: /a/b// becomes /a/b, while a lone slash stays.
std::string withoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself hold blanks and parentheses, so the fields are
  // counted from the last closing one: "42 (a) b) S 7" gives 7.
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(text.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

std::string named(int pid) {
  return "process " + std::to_string(pid) + " (" + processName(pid) + ")";
}

// The descriptor of the process or of its nearest ancestor that has one.
std::optional<Descriptor> descriptorFor(int pid, const std::vector<Descriptor>& descriptors) {
  // Lets a worker's pid lead to its server: 310 with parent 300 finds the descriptor of 300. The
  // walk ends before process 1, and also at the 0 that parentOf gives for a process that has
  // vanished.
  for (int p = pid; p > 1; p = parentOf(p)) {
    for (const Descriptor& d : descriptors) {
      if (d.pid == p) return d;
    }
  }
  return std::nullopt;
}

void checkDirectories(Findings& findings, const std::string& agentDir) {
  // The agent directory comes first and the return below ends at the first one missing, so a
  // single cause gives a single problem.
  for (const std::string& dir : {agentDir, configDirectory(agentDir), agentDir + "/logs"}) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      findings.problem(dir + " is missing: start the agent once (`vostrel agent` creates it)");
      return;
    }
    findings.ok(dir + ": " + describePath(dir));
  }
  // The lines above show only that the directory exists; whether this user may list and enter it
  // is a separate question.
  if (std::string p = accessProblem(configDirectory(agentDir), kMayRead | kMaySearch); !p.empty()) {
    findings.problem(p);
  }
}

// What the agent answers about the server (or that it does not answer).
void checkAgent(Findings& findings, const Setting& api, int pid) {
  auto answer = fetchJson(api.value, "/api/v1/servers");
  // Silence is a note and leaves the exit status alone, whereas an agent that answers without
  // listing the server is a problem.
  if (!answer) {
    findings.note("no agent answers at " + api.value + " (" + api.origin +
                  "; give --api ADDRESS:PORT)");
    return;
  }
  for (const auto& server : answer->value("servers", nlohmann::json::array())) {
    if (server.value("pid", 0) == pid) {
      // An entry without a state reads as "?" and is therefore reported as a problem.
      const std::string state = server.value("state", std::string("?"));
      std::string text =
          "the agent at " + api.value + " lists server " + std::to_string(pid) + " as ";
      text += state;
      if (state == "alive") {
        findings.ok(text);
      } else {
        findings.problem(text);
      }
      return;
    }
  }
  findings.problem("the agent at " + api.value + " does not list server " + std::to_string(pid) +
                   " (another agent directory? run as a user outside its group?)");
}

// Where the server wrote its registration: what its shim recorded beside the descriptor, else
// what it was started with, else what `vostrel run` recorded; empty when nothing tells.
std::string registrationOf(const Descriptor& d, const StartSettings& start,
                           const std::string& agentDir, std::string* from) {
  if (!d.registration.empty()) {
    *from = "as its shim recorded";
    return d.registration;
  }
  std::string root = start.setting("WEB_SERVER_ROOT");
  std::string stateDir = start.setting(files::kStateDirVariable);
  *from = "from " + start.source;
  // One of the two values is enough to skip the run record; when the record is used, it supplies
  // both, so values of two sources are not mixed.
  if (root.empty() && stateDir.empty()) {
    auto record = findRunRecord(configDirectory(agentDir), d);
    if (!record) return {};
    root = record->root;
    stateDir = record->stateDir;
    *from = "as `vostrel run` recorded";
  }
  // Adds the closing slash only to a root that is known: /srv/www becomes /srv/www/, an empty one
  // stays empty.
  if (!root.empty() && root.back() != '/') root += '/';
  char path[4096];
  // A path that cannot be formed ends as an empty string, which checkRegistered reports as not
  // known.
  if (!files::serverStatePath(root.c_str(), stateDir.c_str(), files::kRegistrationName, path,
                              sizeof path)) {
    return {};
  }
  return path;
}

void checkRegistered(Findings& findings, const Descriptor& d, const std::string& agentDir,
                     const StartSettings& start, const Setting& api) {
  findings.ok("server " + std::to_string(d.pid) + ": " + describeRegistration(d));
  findings.ok(d.path + ": " + describePath(d.path));
  SegmentStatus segment = statSegment(d.shmid);
  // A shared memory segment marked for removal lives on while something is attached, so existence
  // alone does not count.
  if (segment.exists && !segment.removed) {
    findings.ok("segment " + std::to_string(d.shmid) + ": " + std::to_string(segment.size) +
                " bytes, " + std::to_string(segment.attachments) + " attached, owner " +
                userName(segment.ownerUid));
  }
  std::string from;
  const std::string registration = registrationOf(d, start, agentDir, &from);
  // The order of the branches matters: the file can be read only once its path is known, and
  // compared only once it was read. An unknown path is a note, the other two failures are
  // problems.
  if (registration.empty()) {
    findings.note("where server " + std::to_string(d.pid) +
                  " wrote its registration file is not known (its shim recorded none, and "
                  "neither its environment nor a run record tells)");
  } else if (auto text = fileText(registration); !text) {
    findings.problem(registration + " (" + from +
                     ") cannot be read: the next start cannot remove this segment, and "
                     "attaching workers cannot find it");
  } else if (announcedDescriptor(*text) != d.path) {
    findings.problem(registration + " names " + announcedDescriptor(*text) + ", not " + d.path);
  } else {
    findings.ok(registration + ": " + describePath(registration));
  }
  for (const std::string& problem : meteringProblems(d, agentDir)) findings.problem(problem);
  checkAgent(findings, api, d.pid);
}

void checkProcess(Findings& findings, int pid, const Setting& api) {
  if (!processRuns(pid)) {
    findings.problem("process " + std::to_string(pid) + " is not running");
    return;
  }
  auto shim = mappedShim(pid);
  // Two different absences: no value means that the mappings could not be read, an empty string
  // that they were read and hold no shim.
  if (!shim) {
    findings.problem("cannot read /proc/" + std::to_string(pid) + "/maps (run as root)");
    return;
  }
  if (shim->empty()) {
    findings.problem("the shim is not loaded in " + named(pid) +
                     ": it was started without LD_PRELOAD of a vostrel shim (`vostrel run`, or "
                     "`vostrel enable` for a systemd unit)");
    return;
  }
  findings.ok("shim loaded in " + named(pid) + ": " + *shim);
  const StartSettings start = startSettingsOf(pid);
  // The agent directories the server may have written to: its own, this command's, the
  // default; the first with a descriptor of the server is the one.
  std::vector<std::string> agentDirs;
  // Keeps the order of the calls and drops repeats; as trailing slashes are removed first, /a and
  // /a/ are searched once.
  auto candidate = [&](const std::string& dir) {
    if (!dir.empty() &&
        std::find(agentDirs.begin(), agentDirs.end(), withoutSlash(dir)) == agentDirs.end()) {
      agentDirs.push_back(withoutSlash(dir));
    }
  };
  if (start.source.empty()) {
    findings.note("the environment " + named(pid) +
                  " started with cannot be read (nginx writes its title over it) and no unit "
                  "drop-in gives it: the descriptor files tell the rest");
  } else {
    findings.note("started with WEB_SERVER=" + start.setting("WEB_SERVER") +
                  " WEB_SERVER_ROOT=" + start.setting("WEB_SERVER_ROOT") + " " +
                  files::kAgentDirVariable + "=" + start.setting(files::kAgentDirVariable) +
                  (start.setting(files::kStateDirVariable).empty()
                       ? std::string()
                       : std::string(" ") + files::kStateDirVariable + "=" +
                             start.setting(files::kStateDirVariable)) +
                  " (from " + start.source + ")");
    // Known start settings without a directory variable mean that the server used the default,
    // which therefore ranks before this command's own directory.
    candidate(start.setting(files::kAgentDirVariable).empty()
                  ? std::string(files::kDefaultAgentDir)
                  : start.setting(files::kAgentDirVariable));
  }
  candidate(agentDirectory());
  candidate(files::kDefaultAgentDir);
  std::optional<Descriptor> found;
  // Stays at the first candidate when no directory has a descriptor; the directory and log checks
  // below then look there.
  std::string agentDir = agentDirs.front();
  for (const std::string& dir : agentDirs) {
    found = descriptorFor(pid, listDescriptors(configDirectory(dir), nullptr));
    if (found) {
      agentDir = dir;
      break;
    }
  }
  if (agentDir != agentDirectory()) {
    findings.note("this command's agent directory is " + agentDirectory() + "; the server's, " +
                  agentDir + ", is used");
  }
  checkDirectories(findings, agentDir);
  // Judged only when the start settings are known; with an empty source a missing value would
  // prove nothing.
  if (!start.source.empty() && start.setting("WEB_SERVER").empty()) {
    findings.problem(
        "WEB_SERVER is not set in what " + named(pid) + " started with (" + start.source +
        "): the shim cannot tell the server's family and reads no configuration; set it as "
        "`vostrel enable` or `vostrel run` does (apache, nginx, lighttpd or netscape)");
  }
  if (found) {
    checkRegistered(findings, *found, agentDir, start, api);
    return;
  }
  // The log is the last resort: if it gives no reason, the problem is reported without one.
  const auto lines = logLinesSince(agentDir + "/" + files::kLogRelative, 0, kLogLinesRead);
  std::string reason = reasonFromLog(lines);
  std::string searched;
  for (const std::string& dir : agentDirs) {
    searched += (searched.empty() ? "" : ", ") + configDirectory(dir);
  }
  findings.problem("no descriptor file in " + searched + " names " + named(pid) +
                   " or a parent of it: nothing is metered" +
                   (reason.empty() ? std::string() : "; the adapter log says: " + reason));
}

// Processes with a shim whose parent has none: one per server.
std::vector<int> serverRoots() {
  std::vector<int> all = processesWithShim();
  std::set<int> shimmed(all.begin(), all.end());
  std::vector<int> roots;
  for (int pid : all) {
    // A worker's parent is in the set, so the worker is dropped: with 310 and 311 under 300, and
    // 300 under a process without a shim, only 300 remains.
    if (!shimmed.count(parentOf(pid))) roots.push_back(pid);
  }
  return roots;
}

void checkDescriptors(Findings& findings) {
  // Looks only in this command's own agent directory, whereas checkProcess tries several.
  const std::string dir = configDirectory(agentDirectory());
  std::vector<std::string> skipped;
  auto descriptors = listDescriptors(dir, &skipped);
  for (const auto& why : skipped) findings.problem(why);
  for (const Descriptor& d : descriptors) {
    SegmentStatus segment = statSegment(d.shmid);
    // The process is tested first: once it is gone the descriptor is stale whatever the segment's
    // state, which is only mentioned along with it.
    if (!processRuns(d.pid)) {
      findings.problem(d.path + ": process " + std::to_string(d.pid) +
                       " is gone (a stale descriptor; segment " + std::to_string(d.shmid) +
                       (segment.exists ? " still exists)" : " is gone)"));
    } else if (!segment.exists || segment.removed) {
      findings.problem(d.path + ": segment " + std::to_string(d.shmid) + " is gone");
    } else {
      findings.ok(d.path + ": server " + std::to_string(d.pid) + ", " + describeRegistration(d));
    }
  }
  // Skipped files were already reported as problems, so the note is kept for a directory that
  // really yielded nothing.
  if (descriptors.empty() && skipped.empty()) findings.note("no descriptor file in " + dir);
}

}  // namespace

int doctorCommand(const DoctorOptions& options) {
  Findings findings;
  Setting api;
  try {
    // Resolved before the first finding is printed; a failure gives status 2, apart from the 1
    // that stands for problems found.
    api = resolveApi(options.api);
  } catch (const ConfigError& e) {
    std::cerr << "vostrel doctor: " << e.what() << "\n";
    return 2;
  }
  // A given pid limits the run to that process, so stale descriptors of other servers do not
  // affect the exit status.
  if (options.pid) {
    checkProcess(findings, *options.pid, api);
    return findings.failed() ? 1 : 0;
  }
  const std::vector<int> roots = serverRoots();
  // Only a note, and the descriptor files are still checked: they may tell of servers that are
  // gone.
  if (roots.empty()) findings.note("no process has a vostrel shim mapped");
  for (int pid : roots) {
    std::cout << "-- " << named(pid) << "\n";
    checkProcess(findings, pid, api);
  }
  std::cout << "-- descriptor files\n";
  checkDescriptors(findings);
  return findings.failed() ? 1 : 0;
}

}  // namespace vostrel::agent
