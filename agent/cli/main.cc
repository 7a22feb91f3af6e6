// main.cc -- the `vostrel` command: one declaration per subcommand (its options, and what runs
// it once chosen), then the parse and the dispatch.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/cli/commands.h"
#include "agent/cli/doctor_command.h"
#include "agent/cli/enable_command.h"
#include "agent/config/settings.h"
#include "agent/daemon/daemon.h"
#include "agent/run/run_command.h"

namespace {

using namespace vostrel::agent;

constexpr int kUsage = 2;

// A subcommand as declared on the app, and what runs it when the command line chose it.
struct Command {
  CLI::App* declared;
  std::function<int()> run;
};

Command declareAgent(CLI::App& app) {
  auto daemon = std::make_shared<DaemonOptions>();
  auto* agent = app.add_subcommand("agent",
                                   "run the daemon: publish the configuration, consume "
                                   "the counts, serve /metrics and the JSON API");
  agent->add_option("--config", daemon->configPath, "YAML configuration to publish")->required();
  auto* listen = agent->add_option("--listen", daemon->listen,
                                   "ADDRESS:PORT of the HTTP API (default: listen in the "
                                   "configuration, else 127.0.0.1:9787)");
  agent->add_option("--web.config.file", daemon->webConfigPath,
                    "TLS and basic auth of the HTTP API (exporters' web configuration file; "
                    "default: the configuration's web_config_file)");
  agent
      ->add_option("--interval", daemon->interval,
                   "seconds between consumptions (default: the flush_interval)")
      ->check(CLI::Range(0.1, 86400.0));
  agent->add_option("--rate-window", daemon->rateWindow, "seconds the rates span at most")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 900.0));
  agent
      ->add_option("--bucket-wait-ms", daemon->bucketWaitMs,
                   "longest wait for a bucket's semaphore")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  return {agent, [daemon, listen] {
            // Where it listens and keeps its files: options, environment, then its own file.
            daemon->listen =
                resolveListen(listen->count() ? daemon->listen : "", daemon->configPath).value;
            daemon->agentDir = resolveAgentDir(daemon->configPath).value;
            return runDaemon(*daemon);
          }};
}

// The options of the commands that show what the segments hold.
std::shared_ptr<ViewOptions> addViewOptions(CLI::App* command) {
  auto view = std::make_shared<ViewOptions>();
  command->add_option("--api", view->api,
                      "ADDRESS:PORT of the daemon (default: VOSTREL_API, else listen in "
                      "VOSTREL_CONFIG or /etc/vostrel/vostrel.yaml, else 127.0.0.1:9787)");
  command->add_flag("--json", view->json, "print JSON instead of a table");
  command->add_flag("--direct", view->direct,
                    "read the segments instead of asking the daemon (nothing is consumed)");
  command->add_option("--server", view->server, "only the server with this pid");
  return view;
}

Command declareServers(CLI::App& app) {
  auto* servers = app.add_subcommand("servers", "list the measured servers on this host");
  auto view = addViewOptions(servers);
  return {servers, [view] { return serversCommand(*view); }};
}

Command declareShow(CLI::App& app) {
  auto* show = app.add_subcommand("show", "print the totals per server, site and category");
  auto view = addViewOptions(show);
  return {show, [view] { return showCommand(*view); }};
}

Command declareWatch(CLI::App& app) {
  struct Refresh {
    double seconds = 2;
    int count = 0;
  };
  auto refresh = std::make_shared<Refresh>();
  auto* watch = app.add_subcommand("watch", "the totals and rates, refreshed in place");
  auto view = addViewOptions(watch);
  watch->add_option("--every", refresh->seconds, "seconds between refreshes")
      ->capture_default_str()
      ->check(CLI::Range(0.2, 3600.0));
  watch->add_option("--count", refresh->count, "stop after this many refreshes (0: never)")
      ->check(CLI::NonNegativeNumber);
  return {watch, [view, refresh] { return watchCommand(*view, refresh->seconds, refresh->count); }};
}

Command declareApply(CLI::App& app) {
  struct Publication {
    std::string file;
    std::optional<int> server;
  };
  auto publication = std::make_shared<Publication>();
  auto* apply = app.add_subcommand("apply", "publish a configuration into the segments");
  apply->add_option("FILE", publication->file, "YAML configuration")->required();
  apply->add_option("--server", publication->server, "only the server with this pid");
  return {apply, [publication] { return applyCommand(publication->file, publication->server); }};
}

Command declareCheck(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  auto* check = app.add_subcommand("check", "validate a configuration without publishing it");
  check->add_option("FILE", *file, "YAML configuration")->required();
  return {check, [file] { return checkCommand(*file); }};
}

// `serverCommand`: the words after the first "--", the server's command line as it stands.
Command declareRun(CLI::App& app, std::vector<std::string> serverCommand) {
  auto run = std::make_shared<RunOptions>();
  run->command = std::move(serverCommand);
  auto* runCommand = app.add_subcommand(
      "run",
      "start a web server with the shim preloaded: vostrel run --family F --root DIR -- "
      "COMMAND ...");
  runCommand->add_option("--family", run->family, familyList(/*help=*/true))
      ->required()
      ->check(CLI::IsMember(familyNames()));
  runCommand->add_option("--root", run->root, "the server root (WEB_SERVER_ROOT)")->required();
  runCommand->add_flag("--ibm", run->ibm, "IBM HTTP Server: its own configuration reading");
  runCommand->add_option("--shim", run->shim,
                         "the shim library (default: VOSTREL_SHIM, or the "
                         "one installed beside vostrel)");
  runCommand->add_option("--mpm", run->mpm,
                         "Apache's MPM for logs/.vostrel_info (default: from COMMAND -V)");
  runCommand
      ->add_option("--endpoint", run->endpoints,
                   "iPlanet 6 endpoint [on|web]#ADDRESS:PORT (repeatable; on = SSL)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  runCommand
      ->add_option("--wait", run->wait,
                   "seconds to wait for the server's registration; 0: exec the server in place, "
                   "unchecked (default: VOSTREL_RUN_WAIT, else 10)")
      ->check(CLI::Range(0.0, 3600.0));
  runCommand->footer(
      "Everything after -- is the server's command line, run as it stands. vostrel run says "
      "what is metered, or exits non-zero with the reason; it stays as long as a foreground "
      "server runs and returns once a daemonizing one has been handed over.");
  return {runCommand, [run] { return runServer(*run); }};
}

// enable and disable: the same choice of server and the same --print and --root.
Command declareUnitDropIn(CLI::App& app, const char* name, const char* help, bool enable) {
  auto unit = std::make_shared<EnableOptions>();
  auto* command = app.add_subcommand(name, help);
  std::vector<std::string> names;
  for (const InstalledServer& server : installedServers()) names.emplace_back(server.name);
  command->add_option("SERVER", unit->server, "the installed server")
      ->required()
      ->check(CLI::IsMember(names));
  command->add_flag("--print", unit->print,
                    "show what would be written or removed; change nothing");
  command->add_option("--root", unit->root,
                      "a prefix for every path (a test tree): users and systemd are left alone");
  if (enable) {
    command->add_option("--shim", unit->shim,
                        "the shim library (default: VOSTREL_SHIM, or the one installed beside "
                        "vostrel)");
  }
  return {command,
          [unit, enable] { return enable ? enableCommand(*unit) : disableCommand(*unit); }};
}

Command declareEnable(CLI::App& app) {
  return declareUnitDropIn(app, "enable",
                           "meter a server installed by the distribution: a systemd drop-in for "
                           "its unit, its workers in the agent's group",
                           true);
}

Command declareDisable(CLI::App& app) {
  return declareUnitDropIn(app, "disable", "remove the drop-in `vostrel enable` wrote", false);
}

Command declareDoctor(CLI::App& app) {
  auto doctor = std::make_shared<DoctorOptions>();
  auto* command = app.add_subcommand(
      "doctor", "explain what is measured here, and what is wrong: one server or all of them");
  command->add_option("PID", doctor->pid, "a process of the server (default: every one)");
  command->add_option("--api", doctor->api, "ADDRESS:PORT of a running daemon")
      ->capture_default_str();
  return {command, [doctor] { return doctorCommand(*doctor); }};
}

int dispatch(int argc, char** argv) {
  // The server's command line is cut off at the first "--" before parsing, so
  // that none of its words is taken for an option of ours.
  int ours = argc;
  std::vector<std::string> serverCommand;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      ours = i;
      for (int k = i + 1; k < argc; ++k) serverCommand.emplace_back(argv[k]);
      break;
    }
  }

  CLI::App app{"vostrel: meters live HTTP traffic inside web servers; agent and tools"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "vostrel " VOSTREL_VERSION);
  const Command commands[] = {
      declareAgent(app),
      declareServers(app),
      declareShow(app),
      declareWatch(app),
      declareApply(app),
      declareCheck(app),
      declareRun(app, std::move(serverCommand)),
      declareEnable(app),
      declareDisable(app),
      declareDoctor(app),
  };
  try {
    app.parse(ours, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }
  for (const Command& command : commands) {
    if (*command.declared) return command.run();
  }
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vostrel: " << e.what() << "\n";
    return 1;
  }
}
