// doctor_command.cc -- explaining a measured (or unmeasured) server, one finding a line.
#include "agent/cli/doctor_command.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "agent/cli/api_client.h"
#include "agent/config/agent_dirs.h"
#include "agent/files/access_check.h"
#include "agent/identity/descriptor.h"
#include "agent/reading/metering_check.h"
#include "agent/reading/process_probe.h"
#include "agent/reading/segment.h"
#include "common/layout/agent_files.h"

namespace vostrel::agent {
namespace {

constexpr std::size_t kLogLinesRead = 200;

class Findings {
 public:
  void ok(const std::string& text) { std::cout << "ok: " << text << "\n"; }
  void note(const std::string& text) { std::cout << "note: " << text << "\n"; }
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
  while (std::getline(in, entry, '\0')) {
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  for (int p = pid; p > 1; p = parentOf(p)) {
    for (const Descriptor& d : descriptors) {
      if (d.pid == p) return d;
    }
  }
  return std::nullopt;
}

void checkDirectories(Findings& findings, const std::string& agentDir) {
  for (const std::string& dir : {agentDir, configDirectory(agentDir), agentDir + "/logs"}) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      findings.problem(dir + " is missing: start the agent once (`vostrel agent` creates it)");
      return;
    }
    findings.ok(dir + ": " + describePath(dir));
  }
  if (std::string p = accessProblem(configDirectory(agentDir), kMayRead | kMaySearch); !p.empty()) {
    findings.problem(p);
  }
}

// What the agent answers about the server (or that it does not answer).
void checkAgent(Findings& findings, const std::string& api, int pid) {
  auto answer = fetchJson(api, "/api/v1/servers");
  if (!answer) {
    findings.note("no agent answers at " + api + " (give --api ADDRESS:PORT)");
    return;
  }
  for (const auto& server : answer->value("servers", nlohmann::json::array())) {
    if (server.value("pid", 0) == pid) {
      const std::string state = server.value("state", std::string("?"));
      std::string text = "the agent at " + api + " lists server " + std::to_string(pid) + " as ";
      text += state;
      if (state == "alive") {
        findings.ok(text);
      } else {
        findings.problem(text);
      }
      return;
    }
  }
  findings.problem("the agent at " + api + " does not list server " + std::to_string(pid) +
                   " (another agent directory? run as a user outside its group?)");
}

void checkRegistered(Findings& findings, const Descriptor& d, const std::string& agentDir,
                     const std::map<std::string, std::string>& env, const std::string& api) {
  findings.ok("server " + std::to_string(d.pid) + ": " + describeRegistration(d));
  findings.ok(d.path + ": " + describePath(d.path));
  SegmentStatus segment = statSegment(d.shmid);
  if (segment.exists && !segment.removed) {
    findings.ok("segment " + std::to_string(d.shmid) + ": " + std::to_string(segment.size) +
                " bytes, " + std::to_string(segment.attachments) + " attached, owner " +
                userName(segment.ownerUid));
  }
  if (auto root = env.find("WEB_SERVER_ROOT"); root != env.end()) {
    std::string withSlash = root->second;
    if (withSlash.empty() || withSlash.back() != '/') withSlash += '/';
    const std::string registration = registrationFileOf(withSlash);
    auto text = fileText(registration);
    if (!text) {
      findings.problem(registration +
                       " cannot be read: the next start cannot remove this "
                       "segment, and attaching workers cannot find it");
    } else if (announcedDescriptor(*text) != d.path) {
      findings.problem(registration + " names " + announcedDescriptor(*text) + ", not " + d.path);
    } else {
      findings.ok(registration + ": " + describePath(registration));
    }
  }
  for (const std::string& problem : meteringProblems(d, agentDir)) findings.problem(problem);
  checkAgent(findings, api, d.pid);
}

void checkProcess(Findings& findings, int pid, const DoctorOptions& options) {
  if (!processRuns(pid)) {
    findings.problem("process " + std::to_string(pid) + " is not running");
    return;
  }
  auto shim = mappedShim(pid);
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
  const auto env = environmentOf(pid);
  const auto setting = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::string agentDir = setting(files::kAgentDirVariable);
  if (agentDir.empty()) agentDir = files::kDefaultAgentDir;
  while (agentDir.size() > 1 && agentDir.back() == '/') agentDir.pop_back();
  findings.note("started with WEB_SERVER=" + setting("WEB_SERVER") + " WEB_SERVER_ROOT=" +
                setting("WEB_SERVER_ROOT") + " " + files::kAgentDirVariable + "=" + agentDir);
  if (agentDir != agentDirectory()) {
    findings.note("this command's agent directory is " + agentDirectory() +
                  "; the server's is used");
  }
  checkDirectories(findings, agentDir);
  auto found = descriptorFor(pid, listDescriptors(configDirectory(agentDir), nullptr));
  if (found) {
    checkRegistered(findings, *found, agentDir, env, options.api);
    return;
  }
  const auto lines = logLinesSince(agentDir + "/" + files::kLogRelative, 0, kLogLinesRead);
  std::string reason = reasonFromLog(lines);
  findings.problem("no descriptor file in " + configDirectory(agentDir) + " names " + named(pid) +
                   " or a parent of it: nothing is metered" +
                   (reason.empty() ? std::string() : "; the adapter log says: " + reason));
}

// Processes with a shim whose parent has none: one per server.
std::vector<int> serverRoots() {
  std::vector<int> all = processesWithShim();
  std::set<int> shimmed(all.begin(), all.end());
  std::vector<int> roots;
  for (int pid : all) {
    if (!shimmed.count(parentOf(pid))) roots.push_back(pid);
  }
  return roots;
}

void checkDescriptors(Findings& findings) {
  const std::string dir = configDirectory(agentDirectory());
  std::vector<std::string> skipped;
  auto descriptors = listDescriptors(dir, &skipped);
  for (const auto& why : skipped) findings.problem(why);
  for (const Descriptor& d : descriptors) {
    SegmentStatus segment = statSegment(d.shmid);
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
  if (descriptors.empty() && skipped.empty()) findings.note("no descriptor file in " + dir);
}

}  // namespace

int doctorCommand(const DoctorOptions& options) {
  Findings findings;
  if (options.pid) {
    checkProcess(findings, *options.pid, options);
    return findings.failed() ? 1 : 0;
  }
  const std::vector<int> roots = serverRoots();
  if (roots.empty()) findings.note("no process has a vostrel shim mapped");
  for (int pid : roots) {
    std::cout << "-- " << named(pid) << "\n";
    checkProcess(findings, pid, options);
  }
  std::cout << "-- descriptor files\n";
  checkDescriptors(findings);
  return findings.failed() ? 1 : 0;
}

}  // namespace vostrel::agent
