// config_file.cc -- YAML to configuration block, with every limit of the
// records checked and reported with the file and line.
#include "agent/config/config_file.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/config/pattern.h"
#include "agent/config/settings.h"
#include "agent/files/clean_text.h"
#include "agent/web/web_config.h"

namespace vostrel::agent {
namespace {

// Turns YAML text into an AgentConfig, and an AgentConfig into the fixed-size ConfigInfo block and
// back. loadConfig reads the file and hands its text to parseConfig, which passes one Checker
// through a reader per key. A reader throws Mistake where it cannot go on; Checker::attempt
// records it and the next entry is read, so one run can report many mistakes. If one was recorded,
// parseConfig throws ConfigError with the whole report instead of returning. buildConfigBlock
// depends on that, since it does not test the counts again.
constexpr int kMaxFlushInterval = 86400;

// One mistake found where the checks cannot go on inside the same entry; the Checker records
// it and the caller goes on with the next entry.
class Mistake : public std::runtime_error {
 public:
  Mistake(int line, const std::string& text) : std::runtime_error(text), line(line) {}
  int line;  // from 1; 0: the file as a whole
};

// Collects every mistake of a file, each "FILE:LINE: what", in the order of the lines.
class Checker {
 public:
  explicit Checker(std::string fileName) : fileName_(std::move(fileName)) {}

  [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
    fail(at.Mark(), what);
  }
  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& what) const {
    throw Mistake(mark.line >= 0 ? mark.line + 1 : 0, what);
  }

  // Records a mistake and goes on.
  void note(int line, const std::string& what) const { mistakes_.emplace_back(line, what); }
  void note(const YAML::Node& at, const std::string& what) const {
    note(at.Mark().line >= 0 ? at.Mark().line + 1 : 0, what);
  }

  // Runs one entry's checks; a mistake is recorded and the entry skipped. Answers whether the
  // entry passed.
  template <class Checks>
  bool attempt(Checks&& checks) const {
    // Calls nest: a bad alias is recorded by the inner attempt, and its site is still read and
    // stored. What the checks stored before throwing stays stored. Exceptions of other kinds pass
    // through.
    try {
      checks();
      return true;
    } catch (const Mistake& m) {
      note(m.line, m.what());
    } catch (const YAML::Exception& e) {
      // e.msg is the bare message; what() would put yaml-cpp's own line and column in front of it,
      // beside the ones report adds.
      note(e.mark.line >= 0 ? e.mark.line + 1 : 0, e.msg);
    }
    return false;
  }

  bool clean() const { return mistakes_.empty(); }
  bool anyAtOrBefore(int line) const {
    return std::any_of(mistakes_.begin(), mistakes_.end(),
                       [line](const auto& m) { return m.first <= line; });
  }

  // Every mistake, "FILE:LINE: what" a line, by line.
  std::string report() const {
    auto sorted = mistakes_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [line, what] : sorted) {
      if (!text.empty()) text += "\n";
      text += fileName_;
      if (line > 0) text += ":" + std::to_string(line);
      text += ": " + what;
    }
    return text;
  }

  // A mapping whose keys are all in `allowed`; each other key is a mistake of its own.
  void expectMap(const YAML::Node& node, const char* what,
                 std::initializer_list<const char*> allowed) const {
    // Something other than a mapping ends the entry, since no key can be looked up in it. An
    // unknown key is only noted, so the known keys are still checked.
    if (!node.IsMap()) fail(node, std::string(what) + " must be a mapping");
    for (const auto& entry : node) {
      const std::string key = entry.first.Scalar();
      bool known = std::any_of(allowed.begin(), allowed.end(),
                               [&](const char* name) { return key == name; });
      if (!known) {
        std::string message = "unknown key \"" + key + "\" in " + what + " (expected ";
        for (const char* name : allowed) {
          // Compares pointers, not text: only the first name is equal to *begin(), so a comma goes
          // before each of the others.
          if (name != *allowed.begin()) message += ", ";
          message += name;
        }
        message += ")";
        note(entry.first, message);
      }
    }
  }

  std::string scalar(const YAML::Node& node, const std::string& what) const {
    // A key written with no value ("name:") is null, not a scalar, and fails here. A quoted empty
    // string passes, so callers that need text test for empty themselves.
    if (!node.IsScalar()) fail(node, what + " must be a single value");
    // Every value may reach JSON, /metrics and a terminal.
    if (!isCleanText(node.Scalar())) {
      // The rejected text is escaped because the report itself may be printed on a terminal.
      fail(node, what + " \"" + escapeForTerminal(node.Scalar()) +
                     "\" is not UTF-8 text without control characters");
    }
    return node.Scalar();
  }

  // A list; with `oneValue`, a single value stands for a list of one.
  std::vector<YAML::Node> list(const YAML::Node& node, const std::string& what,
                               bool oneValue = false) const {
    std::vector<YAML::Node> items;
    // A missing key and a key with no value both give an empty list. The test for a missing key
    // comes first, because asking such a node for its type throws.
    if (!node || node.IsNull()) return items;
    if (node.IsScalar() && oneValue) {
      items.push_back(node);
    } else if (node.IsSequence()) {
      for (const auto& item : node) items.push_back(item);
    } else {
      fail(node, what + " must be a list");
    }
    return items;
  }

 private:
  std::string fileName_;
  mutable std::vector<std::pair<int, std::string>> mistakes_;
};

// YAML indents with spaces only: each line whose indentation holds a tab is a mistake, said in
// those words (the parser's own is "illegal tab when looking for indentation" or "illegal block
// entry").
void checkTabs(const Checker& check, const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // The first tab must come before the first other character. "\tname:" has its tab at 0 and its
    // content at 1, so column 1 is reported; in "name:\tx" the content is at 0 and the line
    // passes. A line of blanks only has no content, and a tab in it counts.
    const std::size_t content = line.find_first_not_of(" \t");
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && (content == std::string::npos || tab < content)) {
      check.note(number, "a tab in the indentation (column " + std::to_string(tab + 1) +
                             "): YAML indents with spaces only; replace the tab with spaces");
    }
  }
}

std::string lowered(std::string text) {
  // tolower is undefined for negative values, which the bytes of non-ASCII text are where char is
  // signed; hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A host name, optionally ":port": the form the servers compare with Host.
std::string checkHostName(const std::string& name, const char* what) {
  // The answer is the text of the problem, or an empty string when the name will do; the caller
  // adds the line by failing on its own node.
  if (name.empty()) return std::string(what) + " is empty";
  // One byte of the record's kNameSize is kept for the terminator. A longer name would be cut by
  // copyText and would then match another host.
  if (name.size() > static_cast<std::size_t>(kNameSize - 1)) {
    return std::string(what) + " \"" + name + "\" has " + std::to_string(name.size()) +
           " characters (at most " + std::to_string(kNameSize - 1) + ")";
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Covers the controls, the space and DEL; '/' keeps out a URL or a path. Bytes above 0x7f
    // pass.
    if (u <= 0x20 || u == 0x7f || c == '/') {
      return std::string(what) + " \"" + name + "\" is not a host name (optionally with :port)";
    }
  }
  std::size_t colon = name.find(':');
  if (colon != std::string::npos) {
    std::string port = name.substr(colon + 1);
    // At most five digits keep stoi in range: "99999" converts and is then refused as above 65535.
    // As the first colon is the one used, "a:1:2" has the port "1:2" and fails, and so does "::1",
    // whose colon is at 0.
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (colon == 0 || !digits || std::stoi(port) > 65535) {
      return std::string(what) + " \"" + name + "\" is not a host name (optionally with :port)";
    }
  }
  return {};
}

// Throws Mistake for what spoils the whole category, for the attempt in readSite to record. A bad
// pattern is recorded here and left out, so the category returned may hold fewer patterns than the
// file. `site` serves the messages only.
CategoryConfig readCategory(const Checker& check, const YAML::Node& node, const SiteConfig& site) {
  check.expectMap(node, "category", {"name", "patterns"});
  CategoryConfig category;
  if (!node["name"]) check.fail(node, "category of site \"" + site.name + "\" has no name");
  category.name = check.scalar(node["name"], "category name");
  if (category.name.empty()) check.fail(node["name"], "category name is empty");
  // The name is stored in a field of kReservedSize bytes, the last of them for the terminator.
  if (category.name.size() > static_cast<std::size_t>(kReservedSize - 1)) {
    check.fail(node["name"], "category name \"" + category.name + "\" has " +
                                 std::to_string(category.name.size()) + " characters (at most " +
                                 std::to_string(kReservedSize - 1) + ")");
  }
  auto patterns = check.list(node["patterns"], "patterns", true);
  if (patterns.empty()) {
    check.fail(node, "category \"" + category.name + "\" has no patterns");
  }
  if (patterns.size() > static_cast<std::size_t>(kMaxSections)) {
    // Index kMaxSections is the first pattern over the limit, so the line reported is where the
    // list grows too long. The limits on aliases, categories and sites point at their entries in
    // the same way.
    check.fail(patterns[kMaxSections], "category \"" + category.name + "\" has " +
                                           std::to_string(patterns.size()) + " patterns (at most " +
                                           std::to_string(kMaxSections) + ")");
  }
  for (const auto& pattern : patterns) {
    check.attempt([&] {
      std::string text = check.scalar(pattern, "pattern");
      // Converted only to learn whether the pattern can be: the section is dropped and the text
      // kept, and buildConfigBlock converts that text again.
      SectionInfo section;
      std::string problem = patternToSection(text, section);
      if (!problem.empty()) check.fail(pattern, problem);
      category.patterns.push_back(text);
    });
  }
  return category;
}

// The order matters for the messages: the name is read first because later mistakes quote it.
// Aliases and categories are attempted one by one, so a bad one costs only itself, while too many
// of them fail the site as a whole.
SiteConfig readSite(const Checker& check, const YAML::Node& node) {
  check.expectMap(node, "site", {"name", "aliases", "categories"});
  SiteConfig site;
  if (!node["name"]) check.fail(node, "site has no name");
  site.name = check.scalar(node["name"], "site name");
  if (auto problem = checkHostName(site.name, "site name"); !problem.empty()) {
    check.fail(node["name"], problem);
  }
  auto aliases = check.list(node["aliases"], "aliases", true);
  if (aliases.size() > static_cast<std::size_t>(kMaxAliases)) {
    check.fail(aliases[kMaxAliases], "site \"" + site.name + "\" has " +
                                         std::to_string(aliases.size()) + " aliases (at most " +
                                         std::to_string(kMaxAliases) + ")");
  }
  for (const auto& alias : aliases) {
    check.attempt([&] {
      std::string text = check.scalar(alias, "alias");
      if (auto problem = checkHostName(text, "alias"); !problem.empty()) check.fail(alias, problem);
      site.aliases.push_back(text);
    });
  }
  auto categories = check.list(node["categories"], "categories");
  if (categories.size() > static_cast<std::size_t>(kMaxCategories)) {
    check.fail(categories[kMaxCategories],
               "site \"" + site.name + "\" has " + std::to_string(categories.size()) +
                   " categories (at most " + std::to_string(kMaxCategories) + ")");
  }
  // Category names must differ within one site only, and are compared with their case, unlike host
  // names.
  std::set<std::string> names;
  for (const auto& category : categories) {
    check.attempt([&] {
      site.categories.push_back(readCategory(check, category, site));
      // insert answers false for a name already in the set. The second category is in the list by
      // then, but the recorded mistake makes parseConfig throw, so that list is not returned.
      if (!names.insert(site.categories.back().name).second) {
        check.fail(category, "category \"" + site.categories.back().name +
                                 "\" appears twice in site \"" + site.name + "\"");
      }
    });
  }
  return site;
}

// A `servers:` entry: a name and at least one matcher.
ServerNaming readServer(const Checker& check, const YAML::Node& node) {
  check.expectMap(node, "server", {"name", "root", "config", "listen"});
  ServerNaming naming;
  if (!node["name"]) check.fail(node, "server has no name");
  naming.name = check.scalar(node["name"], "server name");
  // The cast to unsigned lets the bytes of UTF-8 text above 0x7f pass; as negative chars they
  // would fail the comparison with 0x20.
  bool plain = !naming.name.empty() && naming.name.size() <= 128 &&
               std::all_of(naming.name.begin(), naming.name.end(), [](char c) {
                 return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
               });
  if (!plain) {
    check.fail(node["name"], "server name \"" + naming.name +
                                 "\" must have 1 to 128 characters without spaces or controls");
  }
  for (auto [key, field] : {std::pair{"root", &naming.root}, std::pair{"config", &naming.config},
                            std::pair{"listen", &naming.listen}}) {
    // The three matchers are optional: a missing key leaves its field empty, and the checks below
    // take empty as not given. So `root: ""` alone does not count as a matcher.
    if (node[key]) *field = check.scalar(node[key], std::string("server ") + key);
  }
  if (naming.root.empty() && naming.config.empty() && naming.listen.empty()) {
    check.fail(node, "server \"" + naming.name + "\" needs root, config or listen to match");
  }
  for (const std::string* path : {&naming.root, &naming.config}) {
    if (!path->empty() && path->front() != '/') {
      check.fail(node, "server \"" + naming.name + "\": " + *path + " is not an absolute path");
    }
  }
  // The last colon is taken, as an IPv6 address has colons of its own: in "[::1]:80" it is at 5
  // and the port is "80". A colon at the start or at the end leaves the address or the port empty
  // and is refused.
  std::size_t colon = naming.listen.rfind(':');
  if (!naming.listen.empty() &&
      (colon == std::string::npos || colon == 0 || colon + 1 == naming.listen.size() ||
       naming.listen.find_first_not_of("0123456789", colon + 1) != std::string::npos)) {
    check.fail(node["listen"], "server listen \"" + naming.listen + "\" is not ADDRESS:PORT");
  }
  return naming;
}

// string::copy writes no terminator, so the last byte must stay 0 from the memset. Longer text is
// cut: with a size of 8, at most 7 bytes are copied.
void copyText(char* to, std::size_t size, const std::string& text) {
  std::memset(to, 0, size);  // the terminator and the unused bytes
  text.copy(to, size - 1);
}

// Where the agent is (settings.h reads them); checked here so that `vostrel check` reports
// them too.
void checkAgentPlace(const Checker& check, const YAML::Node& root) {
  using Problem = std::string (*)(const std::string&);
  for (auto [key, problem] : {std::pair<const char*, Problem>{"listen", listenProblem},
                              std::pair<const char*, Problem>{"agent_dir", agentDirProblem}}) {
    if (!root[key]) continue;
    // The named captures make plain variables of the structured bindings, which not every compiler
    // lets [&] capture.
    check.attempt([&, key = key, problem = problem] {
      // The value is checked and then dropped: nothing of these two keys goes into the
      // AgentConfig.
      std::string value = check.scalar(root[key], key);
      if (std::string why = problem(value); !why.empty()) {
        std::string message = key;
        message.append(" \"").append(value).append("\": ").append(why);
        check.fail(root[key], message);
      }
    });
  }
}

// Without the key, AgentConfig's own default stands.
void readFlushInterval(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  if (!root["flush_interval"]) return;
  const YAML::Node& node = root["flush_interval"];
  std::string value = check.scalar(node, "flush_interval");
  // Six digits at most keep stoi from overflowing. Text that is not a number becomes 0 and fails
  // the range test with the same message as a number out of range: "10s" gives 0, "100000" is
  // above 86400, and "60" passes.
  bool digits = !value.empty() && value.size() <= 6 &&
                std::all_of(value.begin(), value.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  int seconds = digits ? std::stoi(value) : 0;
  if (seconds < 1 || seconds > kMaxFlushInterval) {
    check.fail(node, "flush_interval must be a whole number of seconds from 1 to " +
                         std::to_string(kMaxFlushInterval));
  }
  config.flushInterval = seconds;
}

void readWebConfigFile(const Checker& check, const YAML::Node& root, const std::string& fileName,
                       AgentConfig& config) {
  if (!root["web_config_file"]) return;
  std::string name = check.scalar(root["web_config_file"], "web_config_file");
  if (name.empty()) check.fail(root["web_config_file"], "web_config_file is empty");
  config.webConfigFile = besideFile(fileName, name);
}

void readSites(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  auto sites = check.list(root["sites"], "sites");
  if (sites.size() > static_cast<std::size_t>(kMaxSites)) {
    // Noted, not thrown, so that the sites themselves are still checked. The config cannot reach
    // the block, which has room for kMaxSites, because parseConfig throws at the end.
    check.note(sites[kMaxSites], "too many sites: " + std::to_string(sites.size()) + " (at most " +
                                     std::to_string(kMaxSites) + ")");
  }
  // Host names are compared without regard to case, so a name may serve one site only.
  std::set<std::string> hosts;
  for (const auto& node : sites) {
    check.attempt([&] {
      SiteConfig site = readSite(check, node);
      // The set is shared by all sites and holds names and aliases alike, so an alias also clashes
      // with the name of another site. The port is part of the text: "example.org" and
      // "example.org:8080" are two hosts.
      if (!hosts.insert(lowered(site.name)).second) {
        check.note(node["name"], "host name \"" + site.name + "\" is used by two sites");
      }
      for (std::size_t a = 0; a < site.aliases.size(); ++a) {
        if (!hosts.insert(lowered(site.aliases[a])).second) {
          check.note(node["aliases"][a], "host name \"" + site.aliases[a] + "\" is used twice");
        }
      }
      // The move comes last, as the messages above still read the site's names.
      config.sites.push_back(std::move(site));
    });
  }
}

void readServers(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  // Server names are compared exactly, case included, and the set covers the whole list.
  std::set<std::string> names;
  for (const auto& node : check.list(root["servers"], "servers")) {
    check.attempt([&] {
      config.servers.push_back(readServer(check, node));
      if (!names.insert(config.servers.back().name).second) {
        check.fail(node["name"],
                   "server name \"" + config.servers.back().name + "\" is used twice");
      }
    });
  }
}

void readServerUsers(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  if (!root["server_users"]) return;
  // Set before the list is read, so that a key with an empty list gives an empty list of users,
  // which a caller can tell from a missing key, where the optional stays unset.
  config.serverUsers.emplace();
  for (const auto& node : check.list(root["server_users"], "server_users", true)) {
    check.attempt([&] {
      const std::string user = check.scalar(node, "a server user");
      struct passwd entry {};
      struct passwd* found = nullptr;
      char buffer[1024];
      // For an unknown name getpwnam_r can answer 0 and leave `found` null, so the return value
      // alone is not enough.
      if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
          found == nullptr) {
        check.fail(node, "server user \"" + user + "\": no such user on this host");
      }
      // The name is resolved once, here. Only the number is kept, because the strings of `entry`
      // point into `buffer`, which ends with this call.
      config.serverUsers->push_back(found->pw_uid);
    });
  }
}

void readHost(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  if (!root["host"]) return;
  // Stored before it is checked; after a mistake parseConfig throws, and the stored value goes
  // with the config.
  config.host = check.scalar(root["host"], "host");
  if (std::string why = hostProblem(config.host); !why.empty()) {
    check.fail(root["host"], "host \"" + config.host + "\": " + why);
  }
}

void readLegacyMetrics(const Checker& check, const YAML::Node& root, AgentConfig& config) {
  if (!root["legacy_metrics"]) return;
  const std::string value = check.scalar(root["legacy_metrics"], "legacy_metrics");
  // Compares the text itself, so the other YAML spellings of a boolean, such as "yes" or "True",
  // are refused.
  if (value != "true" && value != "false") {
    check.fail(root["legacy_metrics"], "legacy_metrics must be true or false");
  }
  config.legacyMetrics = value == "true";
}

// The document; a file the parser cannot read throws with every mistake found so far.
YAML::Node loadDocument(const Checker& check, const std::string& text) {
  // Must run before the parser, whose exception ends the reading: the tabs are then already
  // recorded, and the catch below can tell whether one of them explains the stop.
  checkTabs(check, text);
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // A tab at or before the parser's stop is what stopped it; the rest cannot be read.
    const int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    if (!check.anyAtOrBefore(line)) check.note(line, e.msg);
    throw ConfigError(check.report());
  }
}

}  // namespace

AgentConfig parseConfig(const std::string& text, const std::string& fileName) {
  Checker check(fileName);
  const YAML::Node root = loadDocument(check, text);
  AgentConfig config;
  if (root.IsNull()) {  // no document: blanks and comments only
    // The return skips the key checks, so the other fields keep their defaults and this flag is
    // what marks a file that sets nothing.
    config.empty = true;
    return config;
  }
  check.attempt([&] {
    check.expectMap(root, "the configuration",
                    {"flush_interval", "sites", "servers", "legacy_metrics", "web_config_file",
                     "listen", "agent_dir", "host", "server_users"});
  });
  // attempt has recorded the mistake and gone on, so the type is tested again: the readers below
  // look up keys and need a mapping.
  if (!root.IsMap()) throw ConfigError(check.report());
  // Needs no attempt around it, as it runs one for each of its keys.
  checkAgentPlace(check, root);
  // Each key's checks go on after a mistake in another.
  check.attempt([&] { readFlushInterval(check, root, config); });
  check.attempt([&] { readWebConfigFile(check, root, fileName, config); });
  check.attempt([&] { readSites(check, root, config); });
  check.attempt([&] { readServers(check, root, config); });
  check.attempt([&] { readServerUsers(check, root, config); });
  check.attempt([&] { readHost(check, root, config); });
  check.attempt([&] { readLegacyMetrics(check, root, config); });
  // Entries left half filled by a mistake are dropped here with the config; the caller gets a
  // complete one or the exception.
  if (!check.clean()) throw ConfigError(check.report());
  return config;
}

// An empty answer means the name will do. readHost turns a problem into a mistake of the file,
// while hostLabel uses the same test on the system's name and falls back quietly.
std::string hostProblem(const std::string& host) {
  if (host.empty() || host.size() > 253) return "must have 1 to 253 characters";
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return "only letters, digits, '.', '-' and '_' may name a host";
    }
  }
  return "";
}

std::string hostLabel(const std::string& configured) {
  if (!configured.empty()) return configured;
  // gethostname may leave a cut name without a terminator. The array is zeroed and its last byte
  // is not offered, so the text ends in any case.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !hostProblem(name).empty()) return "localhost";
  return name;
}

AgentConfig loadConfig(const std::string& path) {
  // Binary mode hands the parser the bytes as they are in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  // For an empty file this sets failbit on `text` but leaves its string empty, which parseConfig
  // answers with `empty` set.
  text << in.rdbuf();
  return parseConfig(text.str(), path);
}

// Expects a config that parseConfig has accepted: the sizes of its lists index fixed arrays here,
// and the limits were tested only while reading.
void buildConfigBlock(const AgentConfig& config, ConfigInfo& block) {
  // Clears the unused slots and the padding too, so the block carries no leftover bytes.
  std::memset(&block, 0, sizeof block);
  block.flushInterval = config.flushInterval;
  block.numSites = static_cast<int32_t>(config.sites.size());
  for (std::size_t s = 0; s < config.sites.size(); ++s) {
    const SiteConfig& site = config.sites[s];
    copyText(block.siteNames[s], kNameSize, site.name);
    // The arrays of the block run in parallel: slot s of the names, aliases, categories and their
    // counts belongs to one site.
    block.numSiteAliases[s] = static_cast<int32_t>(site.aliases.size());
    for (std::size_t a = 0; a < site.aliases.size(); ++a) {
      copyText(block.siteAliases[s][a], kNameSize, site.aliases[a]);
    }
    block.numSiteCategories[s] = static_cast<int32_t>(site.categories.size());
    for (std::size_t c = 0; c < site.categories.size(); ++c) {
      CategoryInfo& info = block.siteCategories[s][c];
      copyText(info.reserved, kReservedSize, site.categories[c].name);
      info.numSections = static_cast<int32_t>(site.categories[c].patterns.size());
      for (std::size_t j = 0; j < site.categories[c].patterns.size(); ++j) {
        // The answer is not looked at, because readCategory kept only patterns that had already
        // converted without a problem.
        patternToSection(site.categories[c].patterns[j], info.sections[j]);
      }
    }
  }
}

// Gives back only what the block holds: flush interval, sites, aliases, categories and patterns.
// The other fields, such as the servers and the host, keep their defaults.
AgentConfig configFromBlock(const ConfigInfo& block) {
  // The counts are read from the block and bound the loops below, so they are held to the array
  // sizes: -3 becomes 0 and kMaxSites + 5 becomes kMaxSites.
  auto clamp = [](int32_t value, int limit) { return std::clamp<int32_t>(value, 0, limit); };
  AgentConfig config;
  config.flushInterval = block.flushInterval;
  for (int s = 0; s < clamp(block.numSites, kMaxSites); ++s) {
    SiteConfig site;
    // strnlen stops at the end of the field, so a name that fills it without a terminator is still
    // read within bounds.
    site.name.assign(block.siteNames[s], strnlen(block.siteNames[s], kNameSize));
    for (int a = 0; a < clamp(block.numSiteAliases[s], kMaxAliases); ++a) {
      site.aliases.emplace_back(block.siteAliases[s][a],
                                strnlen(block.siteAliases[s][a], kNameSize));
    }
    for (int c = 0; c < clamp(block.numSiteCategories[s], kMaxCategories); ++c) {
      const CategoryInfo& info = block.siteCategories[s][c];
      CategoryConfig category;
      category.name.assign(info.reserved, strnlen(info.reserved, kReservedSize));
      for (int j = 0; j < clamp(info.numSections, kMaxSections); ++j) {
        category.patterns.push_back(sectionToPattern(info.sections[j]));
      }
      site.categories.push_back(std::move(category));
    }
    config.sites.push_back(std::move(site));
  }
  return config;
}

}  // namespace vostrel::agent
