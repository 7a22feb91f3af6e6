// agent_tls_test.cc -- the real agent serving its HTTP API over TLS with basic
// auth from a web configuration file: every path guarded, plain HTTP refused,
// slow handshakes cut off without holding up others, client certificates,
// the refusals at start, the loopback warning, and a real Prometheus
// scraping it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <vector>

#include "tests/agent/agent_process.h"
#include "tests/agent/fake_server.h"
#include "tests/agent/prometheus_process.h"
#include "tests/agent/web_fixture.h"

namespace vostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The password holds a space on purpose, so it has to be quoted wherever it passes through a shell
// or YAML: curl's -u argument and the Prometheus job below both wrap it in single quotes. A single
// quote inside it would break both.
constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "s3cret pass";

// With no response the status stays 0, which equals none of the codes expected here, so a check
// for 200 or 401 also fails when the connection itself was refused. Only tests that expect a
// refusal below HTTP have to look at answered.
struct Answer {
  bool answered = false;  // an HTTP response came back
  int status = 0;
  std::string body;
  std::string authenticate;  // WWW-Authenticate
};

struct Credentials {
  std::string user, password;
};

struct ClientCert {
  std::string cert, key;
};

// GET https://127.0.0.1:<port><path>, the server's certificate verified
// against `ca` (IP SAN 127.0.0.1).
Answer tlsGet(int port, const std::string& path, const std::string& ca,
              std::optional<Credentials> credentials,
              std::optional<ClientCert> clientCert = std::nullopt) {
  // The client certificate and its key go in through the constructor, so the choice has to be made
  // here and not with the setters below.
  std::unique_ptr<httplib::SSLClient> client =
      clientCert ? std::make_unique<httplib::SSLClient>("127.0.0.1", port, clientCert->cert,
                                                        clientCert->key)
                 : std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  // Callers pass the server's own certificate as ca: it is self-signed and so acts as its own
  // trust anchor. With verification on, a server presenting another certificate gives no answer at
  // all.
  client->set_ca_cert_path(ca.c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(2, 0);
  client->set_read_timeout(5, 0);
  // No credentials and empty ones are different requests: nullopt sends no Authorization header,
  // while an empty user and password send one that encodes a lone colon. The table of clients
  // below tries both.
  if (credentials) client->set_basic_auth(credentials->user.c_str(), credentials->password.c_str());
  auto response = client->Get(path.c_str());
  Answer answer;
  // A refused connection, a failed handshake and a timeout all end here and look the same to the
  // caller.
  if (!response) return answer;
  answer.answered = true;
  answer.status = response->status;
  answer.body = response->body;
  answer.authenticate = response->get_header_value("WWW-Authenticate");
  return answer;
}

// Returns a connected socket that the caller must close, or -1. SOCK_CLOEXEC keeps it out of the
// processes the tests start meanwhile, since an inherited copy would hold the connection open
// after close here.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Seconds until the server closes `fd` (reading and discarding whatever it
// sends), trickling a byte every 250 ms when `trickle`; `giveUp` if it never does.
double secondsUntilClosed(int fd, bool trickle, double giveUp) {
  // The clock starts when this function runs, not when the socket was connected, so the result can
  // fall a little short of the server's own count.
  auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  while (elapsed() < giveUp) {
    struct pollfd p = {fd, POLLIN, 0};
    // Readiness covers data, an orderly close and a reset alike. The recv tells them apart: a
    // positive count is discarded, 0 or -1 means the connection is over. After data the loop skips
    // the trickle, so a byte goes out only after 250 ms of quiet.
    if (poll(&p, 1, 250) > 0) {
      char buffer[512];
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) return elapsed();
      continue;
    }
    // A send that fails means the peer has closed too. MSG_NOSIGNAL turns the SIGPIPE that could
    // come with it into a plain error.
    if (trickle && send(fd, "\x01", 1, MSG_NOSIGNAL) != 1) return elapsed();
  }
  // Callers choose giveUp well above their upper bound, 30 against 11 for example, so a server
  // that never closes fails their comparison without a special value.
  return giveUp;
}

class TlsAgentTest : public ::testing::Test {
 protected:
  // A refused client (no or a wrong certificate) may still be writing its request when the
  // agent closes: the client must see EPIPE as a failed request, not die of SIGPIPE.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // A web configuration beside the certificates; promtool must accept it.
  std::string writeWebConfig(const std::string& name, const std::string& tlsExtra = "") {
    // tlsExtra lands between the key_file line and basic_auth_users, still inside
    // tls_server_config. It must therefore be whole lines, indented by two spaces and ending in a
    // line feed, or the YAML changes its meaning.
    std::string path = dir.write(name,
                                 "tls_server_config:\n  cert_file: server.pem\n"
                                 "  key_file: server.key\n" +
                                     tlsExtra + "basic_auth_users:\n  " + kUser + ": " + hash +
                                     "\n  other: " + otherHash + "\n");
    std::string check = shell("promtool check web-config " + path);
    // An ASSERT cannot be used in a function that returns a value, so a rejected file is reported
    // here and the test goes on with its path.
    EXPECT_NE(check.find("SUCCESS"), std::string::npos) << check;
    return path;
  }
  // Waits until the agent answers an authorized GET over TLS.
  bool waitTlsReady(const AgentProcess& agent) {
    // Waiting for a 200, and not for an open port, means that the certificate, the web
    // configuration and the password check all work before a test begins. A test that refuses
    // clients could otherwise pass against an agent that is not up yet.
    return eventually(
        [&] {
          return tlsGet(agent.port(), "/api/v1/servers", pki.cert, Credentials{kUser, kPassword})
                     .status == 200;
        },
        std::chrono::seconds(20));
  }

  // The members are initialised in this order and depend on it: the certificates and the
  // configuration are written into dir. Each test gets a new fixture, hence its own directory,
  // keys and hashes, and may reuse names such as web.yml.
  TempAgentDir dir;
  TestPki pki{dir.path()};
  std::string hash = bcryptOf(kPassword);
  std::string otherHash = bcryptOf("another password");
  std::string config = dir.write("vostrel.yaml", "flush_interval: 1\n");
};

// Each of the seven clients asks for each of the seven paths, 49 requests in all. The agent has to
// check credentials before it looks at the path: an unknown user asking for /no/such/file.js must
// get 401, not the 404 that would tell which paths exist.
TEST_F(TlsAgentTest, EveryPathAnswersOnlyWithTheRightCredentials) {
  std::string web = writeWebConfig("web.yml");
  AgentProcess agent(dir.path(), {"--config", config, "--web.config.file", web});
  ASSERT_TRUE(waitTlsReady(agent)) << agent.log();
  struct Who {
    const char* name;
    std::optional<Credentials> credentials;
    bool allowed;
  };
  // The refused ones are near misses: the right password less its last character, and a listed
  // user with the password of another listed user. The latter would get in if a password were
  // compared with every hash instead of the user's own.
  const Who who[] = {
      {"right", Credentials{kUser, kPassword}, true},
      {"other user, own password", Credentials{"other", "another password"}, true},
      {"wrong password", Credentials{kUser, "s3cret pas"}, false},
      {"other user's password", Credentials{"other", kPassword}, false},
      {"unknown user", Credentials{"nobody", kPassword}, false},
      {"empty", Credentials{"", ""}, false},
      {"none", std::nullopt, false},
  };
  // The statuses are those for an accepted client. The 400 and the 404 are there because error
  // answers may be produced on another path through the server than the good ones.
  const std::pair<const char*, int> paths[] = {
      {"/metrics", 200},
      {"/api/v1/servers", 200},
      {"/api/v1/stats", 200},
      {"/api/v1/history", 200},
      {"/", 200},
      {"/api/v1/stats?server=x", 400},
      {"/no/such/file.js", 404},
  };
  for (const auto& w : who) {
    for (const auto& [path, status] : paths) {
      Answer answer = tlsGet(agent.port(), path, pki.cert, w.credentials);
      ASSERT_TRUE(answer.answered) << w.name << " " << path;
      if (w.allowed) {
        EXPECT_EQ(answer.status, status) << w.name << " " << path;
        EXPECT_EQ(answer.authenticate, "") << w.name << " " << path;
      } else {
        EXPECT_EQ(answer.status, 401) << w.name << " " << path;
        EXPECT_EQ(answer.authenticate, "Basic realm=\"vostrel\"") << w.name << " " << path;
        // The figures carry the prefix vostrel_, so its absence shows that the 401 does not bring
        // any along. The check for the vostrel_up line after the loops is the counterpart: it
        // proves that the prefix does appear in an accepted answer.
        EXPECT_EQ(answer.body.find("vostrel_"), std::string::npos) << w.name << " " << path;
      }
    }
  }
  EXPECT_NE(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword})
                .body.find("# TYPE vostrel_up gauge"),
            std::string::npos);
  // curl, a client of its own, agrees.
  std::string url = "https://127.0.0.1:" + std::to_string(agent.port()) + "/metrics";
  // The body is thrown away and only the status code printed, so the output can be compared as a
  // whole. The URL comes last, after the optional -u.
  std::string curl = "curl -s -o /dev/null -w '%{http_code}' --cacert " + pki.cert + " ";
  EXPECT_EQ(shell(curl + "-u '" + std::string(kUser) + ":" + kPassword + "' " + url), "200");
  EXPECT_EQ(shell(curl + "-u '" + std::string(kUser) + ":wrong' " + url), "401");
  EXPECT_EQ(shell(curl + url), "401");
  std::string log = agent.log();
  EXPECT_NE(log.find("serving https://127.0.0.1:"), std::string::npos) << log;
  // This agent has TLS and users and is reached over loopback, so no warning of any kind is due.
  // The hash and the password must stay out of the log even after the many failed logins above.
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_EQ(log.find(hash), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(TlsAgentTest, PlainHttpToTheTlsPortIsRefused) {
  AgentProcess agent(dir.path(),
                     {"--config", config, "--web.config.file", writeWebConfig("w.yml")});
  ASSERT_TRUE(waitTlsReady(agent)) << agent.log();
  httplib::Client plain("127.0.0.1", agent.port());
  plain.set_read_timeout(5, 0);
  // The credentials are the right ones, so the failure can only come from the missing TLS and not
  // from the password check.
  plain.set_basic_auth(kUser, kPassword);
  auto response = plain.Get("/metrics");
  // The status is read only when the expectation fails, which is when there is a response to read
  // it from.
  EXPECT_FALSE(response) << response->status;
  // What does come back on the socket is no HTTP and none of the figures.
  int fd = connectLoopback(agent.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  // Collects all that arrives until the agent closes or resets the connection; the loop has no
  // time limit of its own.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  close(fd);
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
  EXPECT_EQ(received.find("vostrel"), std::string::npos) << received;
  // curl prints 000 for the status code when it received no HTTP response. It also exits with an
  // error then, which the trailing true hides from the shell.
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                  std::to_string(agent.port()) + "/metrics || true"),
            "000");
}

TEST_F(TlsAgentTest, SlowHandshakesAreCutOffWithoutHoldingUpOthers) {
  AgentProcess agent(dir.path(),
                     {"--config", config, "--web.config.file", writeWebConfig("w.yml")});
  ASSERT_TRUE(waitTlsReady(agent)) << agent.log();
  // A client that says nothing, and one that began a ClientHello record of
  // 16 KiB and trickles its body: without a bound on the whole handshake
  // the second would be served for as long as it trickles.
  int silent = connectLoopback(agent.port());
  int trickler = connectLoopback(agent.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickler, 0);
  // The five bytes are a TLS record header: type 0x16 for a handshake, version 3.1 and the length
  // 0x4000, which is 16384. At a byte every 250 ms the body would take 4096 seconds. The length is
  // given as a number because the last byte is a zero and would end a C string early.
  ASSERT_EQ(send(trickler, "\x16\x03\x01\x40\x00", 5, MSG_NOSIGNAL), 5);
  // launch::async is needed for both: a deferred call would start its clock only at get(), after
  // the requests below, and the trickler would not trickle while the others are served.
  auto silentClosed = std::async(std::launch::async, secondsUntilClosed, silent, false, 30.0);
  auto tricklerClosed = std::async(std::launch::async, secondsUntilClosed, trickler, true, 30.0);
  // Meanwhile others are served at once.
  for (int i = 0; i < 3; ++i) {
    // The limit of 3 s is below the 5 s a stalled handshake is allowed, so an agent that took
    // handshakes one after another would fail here.
    auto start = Clock::now();
    EXPECT_EQ(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}).status,
              200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  // Both results are fetched before the sockets are closed, since the two threads use the
  // descriptors until then.
  double silentSeconds = silentClosed.get();
  double tricklerSeconds = tricklerClosed.get();
  close(silent);
  close(trickler);
  // The bound is 5 s for the whole handshake plus at most one 5 s read wait.
  EXPECT_LT(silentSeconds, 11.0);
  // The lower bound makes sure that the trickler was really served for a while: at four bytes a
  // second it had sent about a dozen by then. The upper bound of 11 is the 10 s worst case and a
  // second to spare.
  EXPECT_GT(tricklerSeconds, 3.0) << "cut off before it was slow";
  EXPECT_LT(tricklerSeconds, 11.0);
  EXPECT_EQ(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}).status, 200);
}

// After a full handshake, a request begun and trickled a byte every 300 ms over TLS: seconds
// until the agent closes the connection (`giveUp` if it never does), -1 if the handshake failed.
double secondsUntilTlsClosed(int port, double giveUp) {
  // No verification is set up in this context, as only the time until the close is of interest
  // here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = connectLoopback(port);
  double result = -1;
  // The steps run in order and stop at the first failure, leaving the result at -1. SSL_set_fd
  // does not hand over ownership of the socket, which is why it is closed separately at the end.
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // The blank line that ends the headers is left out, and the X bytes sent later only lengthen
    // an unfinished header line. The request therefore never becomes complete, and the agent can
    // end it only by its deadline.
    const std::string begin = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    SSL_write(ssl, begin.data(), static_cast<int>(begin.size()));
    const auto start = Clock::now();
    result = giveUp;
    while (std::chrono::duration<double>(Clock::now() - start).count() < giveUp) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 300) > 0) {
        char buffer[512];
        if (SSL_read(ssl, buffer, sizeof buffer) <= 0) {
          result = std::chrono::duration<double>(Clock::now() - start).count();
          break;
        }
        continue;
      }
      // SSL_write offers no MSG_NOSIGNAL, so a write to a closed connection relies on SIGPIPE
      // being ignored by the test suite's set-up.
      if (SSL_write(ssl, "X", 1) != 1) {
        result = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
  return result;
}

TEST_F(TlsAgentTest, RequestsTrickledAfterTheHandshakeAreCutOffWithoutHoldingUpOthers) {
  AgentProcess agent(dir.path(),
                     {"--config", config, "--web.config.file", writeWebConfig("w.yml")});
  ASSERT_TRUE(waitTlsReady(agent)) << agent.log();
  // Twenty clients trickle at the same time, enough to use up a small pool of workers if each held
  // one until its deadline. Their limit of 60 s lies far above the 15 s accepted below.
  std::vector<std::future<double>> closed;
  for (int i = 0; i < 20; ++i) {
    closed.push_back(std::async(std::launch::async, secondsUntilTlsClosed, agent.port(), 60.0));
  }
  for (int i = 0; i < 5; ++i) {
    // A request that had to wait for a trickling client to be dropped would need close to the 10 s
    // of that deadline, so 3 s tells the two apart.
    auto start = Clock::now();
    EXPECT_EQ(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}).status,
              200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  // The deadline of a whole request is 10 s from the end of the handshake.
  for (auto& seconds : closed) {
    // A future gives up its value once, so it is kept for both comparisons. They allow 2 s below
    // the 10 s deadline and 5 s above; the -1 of a failed handshake fails the first, the 60 of an
    // endless connection the second.
    const double got = seconds.get();
    EXPECT_GT(got, 8.0) << "cut off before its deadline (or no handshake: -1)";
    EXPECT_LT(got, 15.0) << "a trickling request outlived its deadline";
  }
  EXPECT_EQ(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}).status, 200);
}

TEST_F(TlsAgentTest, ClientCertificatesWhenRequired) {
  std::string web = writeWebConfig(
      "mtls.yml", "  client_ca_file: ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n");
  AgentProcess agent(dir.path(), {"--config", config, "--web.config.file", web});
  ClientCert signedByCa{pki.clientCert, pki.clientKey};
  // The server's own pair is a well-formed certificate with its matching key, but ca.pem did not
  // sign it. It tests the chain and not merely that some certificate is offered.
  ClientCert selfSigned{pki.cert, pki.key};
  // waitTlsReady presents no client certificate and would never succeed against this agent, so the
  // wait is spelled out with one.
  ASSERT_TRUE(eventually([&] {
    return tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}, signedByCa)
               .status == 200;
  })) << agent.log();
  // A good certificate does not stand in for the password: without credentials the handshake
  // succeeds and the answer is 401. The two cases after it fail earlier, in TLS, and so have no
  // HTTP answer at all.
  EXPECT_EQ(tlsGet(agent.port(), "/metrics", pki.cert, std::nullopt, signedByCa).status, 401);
  EXPECT_FALSE(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}).answered);
  EXPECT_FALSE(tlsGet(agent.port(), "/metrics", pki.cert, Credentials{kUser, kPassword}, selfSigned)
                   .answered);
}

TEST_F(TlsAgentTest, RefusesToStartWithAFaultyWebConfiguration) {
  // Written now for the last step, where it is renamed to web.yml to show that the same path
  // passes once its content is right.
  writeWebConfig("good.yml");
  std::string users = "basic_auth_users:\n  prometheus: " + hash + "\n";
  struct Case {
    const char* name;
    std::string text;  // the web configuration; empty: none written
    std::string error;
  };
  const std::string web = dir.path() + "/web.yml";
  // The paths in the errors are absolute although the files name their certificates relatively:
  // the names are resolved against the directory of the web configuration.
  const std::vector<Case> cases = {
      {"missing file", "", web + ": cannot be read: No such file or directory"},
      {"missing cert", "tls_server_config:\n  cert_file: nope.pem\n  key_file: server.key\n",
       web + ": cert_file " + dir.path() + "/nope.pem: No such file or directory"},
      {"key of another cert",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: other.key\n",
       web + ": key_file " + pki.otherKey + " does not match the certificate in cert_file " +
           pki.cert},
      {"encrypted key", "tls_server_config:\n  cert_file: server.pem\n  key_file: encrypted.key\n",
       web + ": key_file " + pki.encryptedKey + ": no unencrypted PEM private key ("},
      {"not bcrypt", "basic_auth_users:\n  prometheus: " + std::string(kPassword) + "\n",
       web + ":2: the hash of user \"prometheus\" is not a bcrypt hash"},
      {"unknown key", users + "tls_config:\n  cert_file: server.pem\n",
       web + ":3: unknown key \"tls_config\" in the web configuration"},
  };
  // One address serves all twelve starts, as none of them is expected to get as far as serving.
  const std::string listen = "127.0.0.1:" + std::to_string(freePort());
  for (const auto& c : cases) {
    // Removes what the case before left behind, so that an empty text really means that there is
    // no file.
    std::remove(web.c_str());
    if (!c.text.empty()) dir.write("web.yml", c.text);
    for (bool byKey : {false, true}) {
      // The flag, and the same file named by the configuration (relative to it).
      std::vector<std::string> args = {"agent", "--listen",          listen, "--config",
                                       config,  "--web.config.file", web};
      if (byKey) {
        // keyed.yaml is written in this second round, and the checks after the loop read it, so
        // they depend on this round having run.
        args = {"agent", "--listen", listen, "--config",
                dir.write("keyed.yaml", "flush_interval: 1\nweb_config_file: web.yml\n")};
      }
      Output out = runVostrel(args, {{"VOSTREL_AGENT_DIR", dir.path()}}, std::chrono::seconds(10));
      EXPECT_EQ(out.status, 1) << c.name << " " << byKey << ": " << out.err;
      EXPECT_NE(out.err.find("vostrel: " + c.error), std::string::npos)
          << c.name << " " << byKey << ": " << out.err;
      EXPECT_EQ(out.err.find(hash), std::string::npos) << c.name;
      // This matters most for the case where the plain password stands in the place of the hash:
      // the error names the user and the line but must not quote the value.
      EXPECT_EQ(out.err.find(kPassword), std::string::npos) << c.name;
    }
    Output check = runVostrel({"check", dir.path() + "/keyed.yaml"});
    EXPECT_EQ(check.status, 1) << c.name;
    EXPECT_NE(check.err.find(c.error), std::string::npos) << c.name << ": " << check.err;
  }
  std::rename((dir.path() + "/good.yml").c_str(), web.c_str());
  Output check = runVostrel({"check", dir.path() + "/keyed.yaml"});
  EXPECT_EQ(check.status, 0) << check.err;
  // The two users are those writeWebConfig always writes, prometheus and other.
  EXPECT_NE(check.out.find(web + ": valid: TLS, 2 basic auth users\n"), std::string::npos)
      << check.out;
}

// The agent runs as its own user: a key only root may read stops it with
// the reason; the same key given to the agent's group serves.
TEST_F(TlsAgentTest, AKeyTheAgentsUserCannotReadStopsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create the unprivileged agent";
  const uid_t nobody = 65534;
  const gid_t group = 65534;
  // The empty string stands for the directory itself. The agent's group gets full access to all
  // four, so the key is what is left to stop the unprivileged agent.
  for (const std::string& sub :
       {std::string(), std::string("/config"), std::string("/logs"), std::string("/data")}) {
    ASSERT_EQ(chown((dir.path() + sub).c_str(), 0, group), 0);
    ASSERT_EQ(chmod((dir.path() + sub).c_str(), 0770), 0);
  }
  // promtool checks the file here, before the key is closed to others below.
  std::string web = writeWebConfig("web.yml");
  ASSERT_EQ(chown(pki.key.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(pki.key.c_str(), 0600), 0);
  {
    // The braces end this agent before the key is opened to its group and a second one starts in
    // the same directory.
    AgentProcess agent(dir.path(), {"--config", config, "--web.config.file", web}, {},
                       std::pair{nobody, group});
    const std::string error = "vostrel: " + web + ": key_file " + pki.key + ": Permission denied\n";
    EXPECT_TRUE(eventually([&] { return agent.log().find(error) != std::string::npos; }))
        << agent.log();
    EXPECT_EQ(agent.terminate(), 1) << agent.log();
  }
  ASSERT_EQ(chown(pki.key.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(pki.key.c_str(), 0640), 0);
  AgentProcess agent(dir.path(), {"--config", config, "--web.config.file", web}, {},
                     std::pair{nobody, group});
  EXPECT_TRUE(waitTlsReady(agent)) << agent.log();
}

TEST_F(TlsAgentTest, WarnsWhenReachableBeyondLoopbackUnprotected) {
  struct Case {
    const char* name;
    std::string host;
    bool protect;
    bool warns;
  };
  const Case cases[] = {
      {"all addresses, plain", "0.0.0.0", false, true},
      {"all addresses, TLS and users", "0.0.0.0", true, false},
      {"loopback, plain", "127.0.0.1", false, false},
  };
  std::string web = writeWebConfig("web.yml");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", config, "--listen",
                                     c.host + ":" + std::to_string(freePort())};
    if (c.protect) args.insert(args.end(), {"--web.config.file", web});
    AgentProcess agent(dir.path(), args);
    ASSERT_TRUE(c.protect ? waitTlsReady(agent) : agent.waitReady()) << c.name << agent.log();
    std::string log = agent.log();
    const std::string warning =
        " warning vostrel: the HTTP API listens on " + c.host +
        ", beyond loopback, without TLS and basic auth: whoever reaches the port reads the figures";
    if (c.warns) {
      EXPECT_NE(log.find(warning), std::string::npos) << c.name << ": " << log;
    } else {
      // Not only this warning but any other would fail the quiet cases.
      EXPECT_EQ(log.find("warning"), std::string::npos) << c.name << ": " << log;
    }
  }
}

TEST_F(TlsAgentTest, PrometheusScrapesOverTlsWithBasicAuth) {
  FakeServer fake(dir.path(), 1);
  std::string web = writeWebConfig("web.yml");
  AgentProcess agent(dir.path(), {"--config", config, "--web.config.file", web});
  ASSERT_TRUE(waitTlsReady(agent)) << agent.log();
  fake.flush(0, countsFor(42));
  // Builds one scrape job; the fragments are joined under a common list, so the indentation has to
  // stay as it is. ca_file is a relative name, resolved by Prometheus against the directory of its
  // configuration.
  auto job = [&](const char* name, const char* password) {
    return std::string("  - job_name: ") + name +
           "\n    scheme: https\n    tls_config:\n      ca_file: server.pem\n"
           "    basic_auth:\n      username: " +
           kUser + "\n      password: '" + password +
           "'\n    static_configs:\n      - targets: ['" + agent.listen() + "']\n";
  };
  // Both jobs scrape the same agent and differ only in name and password, so a difference in their
  // results comes from the password.
  PrometheusProcess prometheus(dir, job("vostrel", kPassword) + job("intruder", "guess"));
  const std::string server = "server=\"apache:*:8080\"";  // the name derived for the fake
  std::optional<double> up, total;
  EXPECT_TRUE(eventually(
      [&] {
        // A query without a sample yet gives no value, so both are tested before they are read.
        // The second must reach 42, the number of requests flushed above.
        up = prometheus.query("up{job=\"vostrel\"}");
        total = prometheus.query("vostrel_server_requests_total{job=\"vostrel\"," + server + "}");
        return up && *up == 1 && total && *total == 42;
      },
      std::chrono::seconds(60)))
      << (up ? *up : -1) << " " << (total ? *total : -1) << "\n"
      << prometheus.log();
  // The same scrape with a wrong password fails: 401 is a down target.
  std::optional<double> intruder;
  // Waits for a sample to exist and only then compares it with 0. A scrape not yet tried has no
  // value and is not mistaken for a failed one.
  EXPECT_TRUE(eventually([&] {
    return (intruder = prometheus.query("up{job=\"intruder\"}")).has_value();
  })) << prometheus.log();
  EXPECT_EQ(intruder.value_or(-1), 0);
  EXPECT_FALSE(prometheus.query("vostrel_up{job=\"intruder\"}"));
}

}  // namespace
}  // namespace vostrel::testing
