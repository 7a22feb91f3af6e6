// main.cc -- the `vostrel` command: subcommands and their options.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string_view>

#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/run_command.h"

namespace {

// Turns the command line into one call of a subcommand's function. Each declare function registers
// its options on the CLI11 app, bound to a heap-allocated options object, and returns a Command
// whose closure shares that object. dispatch() cuts off the words after the first "--", declares
// everything, parses, and then runs the command that was chosen, so the closures read their
// options after parsing has filled them. The exit status is the command's own, 2 for a command
// line that does not parse, or 1 for an exception that reaches main().
constexpr int kUsage = 2;

int dispatch(int argc, char** argv) {
  using namespace vostrel::agent;
  CLI::App app{"vostrel: meters live HTTP traffic inside web servers; agent and tools"};
  app.require_subcommand(1);

  DaemonOptions daemon;
  auto* agent = app.add_subcommand("agent",
                                   "run the daemon: publish the configuration, consume "
                                   "the counts, serve /metrics and the JSON API");
  agent->add_option("--config", daemon.configPath, "YAML configuration to publish")->required();
  agent->add_option("--listen", daemon.listen, "ADDRESS:PORT of the HTTP API")
      ->capture_default_str();
  agent->add_option("--web.config.file", daemon.webConfigPath,
                    "TLS and basic auth of the HTTP API (exporters' web configuration file; "
                    "default: the configuration's web_config_file)");
  agent
      ->add_option("--interval", daemon.interval,
                   "seconds between consumptions (default: the flush_interval)")
      ->check(CLI::Range(0.1, 86400.0));
  agent->add_option("--rate-window", daemon.rateWindow, "seconds the rates span at most")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 900.0));
  agent
      ->add_option("--bucket-wait-ms", daemon.bucketWaitMs, "longest wait for a bucket's semaphore")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));

  ViewOptions view;
  auto addViewOptions = [&view](CLI::App* command, bool serverOption) {
    command->add_option("--api", view.api, "ADDRESS:PORT of a running daemon")
        ->capture_default_str();
    command->add_flag("--json", view.json, "print JSON instead of a table");
    command->add_flag("--direct", view.direct,
                      "read the segments even when a daemon answers (nothing is consumed)");
    if (serverOption) command->add_option("--server", view.server, "only the server with this pid");
  };
  auto* servers = app.add_subcommand("servers", "list the measured servers on this host");
  addViewOptions(servers, true);
  auto* show = app.add_subcommand("show", "print the totals per server, site and category");
  addViewOptions(show, true);
  double watchSeconds = 2;
  int watchCount = 0;
  auto* watch = app.add_subcommand("watch", "the totals and rates, refreshed in place");
  addViewOptions(watch, true);
  watch->add_option("--every", watchSeconds, "seconds between refreshes")
      ->capture_default_str()
      ->check(CLI::Range(0.2, 3600.0));
  watch->add_option("--count", watchCount, "stop after this many refreshes (0: never)")
      ->check(CLI::NonNegativeNumber);

  std::string file;
  std::optional<int> applyServer;
  auto* apply = app.add_subcommand("apply", "publish a configuration into the segments");
  apply->add_option("FILE", file, "YAML configuration")->required();
  apply->add_option("--server", applyServer, "only the server with this pid");
  auto* check = app.add_subcommand("check", "validate a configuration without publishing it");
  check->add_option("FILE", file, "YAML configuration")->required();

  RunOptions run;
  auto* runCommand = app.add_subcommand(
      "run",
      "start a web server with the shim preloaded: vostrel run --family F --root DIR -- "
      "COMMAND ...");
  runCommand->add_option("--family", run.family, "apache (1.3), apache2 or netscape")
      ->required()
      ->check(CLI::IsMember({"apache", "apache2", "netscape"}));
  runCommand->add_option("--root", run.root, "the server root (WEB_SERVER_ROOT)")->required();
  runCommand->add_flag("--ibm", run.ibm, "IBM HTTP Server: its own configuration reading");
  runCommand->add_option("--shim", run.shim,
                         "the shim library (default: VOSTREL_SHIM, or the "
                         "one installed beside vostrel)");
  runCommand->add_option("--mpm", run.mpm,
                         "Apache's MPM for logs/.vostrel_info (default: from COMMAND -V)");
  runCommand
      ->add_option("--endpoint", run.endpoints,
                   "iPlanet 6 endpoint [on|web]#ADDRESS:PORT (repeatable; on = SSL)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  runCommand->footer("Everything after -- is the server's command line, run as it stands.");

  // The server's command line is cut off at the first "--" before parsing, so
  // that none of its words is taken for an option of ours.
  int ours = argc;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      ours = i;
      for (int k = i + 1; k < argc; ++k) run.command.emplace_back(argv[k]);
      break;
    }
  }
  try {
    app.parse(ours, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }

  if (*agent) return runDaemon(daemon);
  if (*servers) return serversCommand(view);
  if (*show) return showCommand(view);
  if (*watch) return watchCommand(view, watchSeconds, watchCount);
  if (*apply) return applyCommand(file, applyServer);
  if (*check) return checkCommand(file);
  if (*runCommand) return runServer(run);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exceptions thrown while declaring options or running a command end here with status 1, which
    // keeps them apart from usage errors.
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vostrel: " << e.what() << "\n";
    return 1;
  }
}
