// agent_web_config_test.cc -- the web configuration file: parsing and every
// refusal, bcrypt hashes and basic credentials, the TLS files' checks, and
// the loopback warning.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "agent/config/config_file.h"
#include "agent/web/basic_auth.h"
#include "agent/web/tls_context.h"
#include "agent/web/web_access.h"
#include "agent/web/web_config.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/web_fixture.h"

namespace vostrel::agent {
namespace {

// A real bcrypt hash (htpasswd, cost 5) of "secret": input of the tests.
constexpr const char* kHash = "$2y$05$56Lqg8wGsrG9P8cfNzRxEu0rRVUehO2cS40tWVudNsk1dIM4NyLwi";

// Fills in test texts: each HASH in `text` becomes kHash, so the YAML below stays readable. A text
// without HASH comes back unchanged.
std::string withHash(const std::string& text) {
  std::string out = text;
  // The search starts from the front again after each replacement. That ends because kHash itself
  // does not contain "HASH"; a constant that did would loop here forever. The 4 is the length of
  // the placeholder.
  for (std::size_t at; (at = out.find("HASH")) != std::string::npos;) out.replace(at, 4, kHash);
  return out;
}

// One file with every accepted key, to pin how the values are converted. The path given as second
// argument is not opened here: it supplies the directory against which relative file names are
// resolved.
TEST(WebConfigTest, ReadsEveryKeyOfTheFormat) {
  WebConfig config = parseWebConfig(withHash(R"(tls_server_config:
  cert_file: tls/server.pem
  key_file: /etc/keys/server.key
  client_ca_file: ca.pem
  client_auth_type: RequireAndVerifyClientCert
  min_version: TLS13
  max_version: TLS13
basic_auth_users:
  prometheus: HASH
  alice: "HASH"
)"),
                                    "/etc/vostrel/web.yml");
  // ASSERT and not EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(config.tls);
  // A relative name is taken from the directory of the web configuration, not from the working
  // directory: tls/server.pem beside /etc/vostrel/web.yml becomes /etc/vostrel/tls/server.pem. The
  // absolute key_file on the next line stays as written.
  EXPECT_EQ(config.tls->certFile, "/etc/vostrel/tls/server.pem");
  EXPECT_EQ(config.tls->keyFile, "/etc/keys/server.key");
  EXPECT_EQ(config.tls->clientCaFile, "/etc/vostrel/ca.pem");
  EXPECT_EQ(config.tls->clientAuth, ClientAuth::kRequireAndVerify);
  // Versions are kept as plain numbers, TLS13 as 13, so the parser can compare minimum and maximum
  // directly.
  EXPECT_EQ(config.tls->minVersion, 13);
  EXPECT_EQ(config.tls->maxVersion, 13);
  // Users keep the order of the file, which the indexes below rely on; the ASSERT keeps those
  // indexes in range.
  ASSERT_EQ(config.users.size(), 2u);
  EXPECT_EQ(config.users[0].name, "prometheus");
  EXPECT_EQ(config.users[1].name, "alice");
  // Alice's hash is quoted in the YAML and must arrive without the quotes.
  EXPECT_EQ(config.users[1].hash, kHash);
}

// What a configuration holds when keys are left out: no client certificates asked for, TLS 1.2 as
// the minimum, no users.
TEST(WebConfigTest, DefaultsAndTheEmptyFile) {
  WebConfig tlsOnly =
      parseWebConfig("tls_server_config: {cert_file: c.pem, key_file: k.pem}\n", "web.yml");
  ASSERT_TRUE(tlsOnly.tls);
  EXPECT_EQ(tlsOnly.tls->certFile, "c.pem");  // no directory in the name: as it stands
  EXPECT_EQ(tlsOnly.tls->clientAuth, ClientAuth::kNone);
  EXPECT_EQ(tlsOnly.tls->minVersion, 12);
  EXPECT_TRUE(tlsOnly.users.empty());
  // An empty file, a file with just a comment and a users key without a value all count as
  // "nothing configured". An empty tls_server_config is treated differently: the EmptyTls case
  // below expects a refusal.
  for (const char* nothing : {"", "# nothing\n", "basic_auth_users:\n"}) {
    WebConfig empty = parseWebConfig(nothing, "web.yml");
    EXPECT_FALSE(empty.tls) << nothing;
    EXPECT_TRUE(empty.users.empty()) << nothing;
  }
}

// One text that parseWebConfig must refuse. The last member has a default, so a case names its own
// secret just where the text holds something other than kHash, as Md5CryptHash and PlainPassword
// do.
struct Refusal {
  const char* name;
  const char* text;            // HASH stands for a good hash
  const char* error;           // the whole message
  const char* secret = kHash;  // what the message must not show
};

class WebConfigRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Runs once per Refusal. The whole message is compared, so a change to its wording, to the list of
// expected keys or to the reported line number shows up here.
TEST_P(WebConfigRefusalTest, SaysWhereAndWhatNeverTheHash) {
  const Refusal& c = GetParam();
  try {
    // The file name is fixed because every expected message starts with it.
    parseWebConfig(withHash(c.text), "/etc/web.yml");
    // FAIL leaves the test at once; without it a text that is accepted would pass unnoticed, since
    // the checks sit in the catch block.
    FAIL() << "accepted";
  } catch (const WebConfigError& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
    // The comparison above would also pass if a hash had been copied into the expected text by
    // mistake; this check catches that. A case needs a non-empty secret, as find("") matches at
    // position 0 and would fail the test.
    EXPECT_EQ(std::string(e.what()).find(c.secret), std::string::npos) << "the hash in the message";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WebConfigRefusalTest,
    ::testing::Values(
        Refusal{"UnknownTopKey", "basic_auth_user:\n  a: HASH\n",
                "/etc/web.yml:1: unknown key \"basic_auth_user\" in the web configuration "
                "(expected tls_server_config, basic_auth_users)"},
        Refusal{"UnknownTlsKey",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  certfile: x\n",
                "/etc/web.yml:4: unknown key \"certfile\" in tls_server_config (expected "
                "cert_file, key_file, client_ca_file, client_auth_type, min_version, "
                "max_version)"},
        Refusal{"UnsupportedKey",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: [x]\n",
                "/etc/web.yml:4: \"cipher_suites\" in tls_server_config is not supported by "
                "this agent"},
        Refusal{"UnsupportedSection", "http_server_config:\n  http2: false\n",
                "/etc/web.yml:1: \"http_server_config\" in the web configuration is not "
                "supported by this agent"},
        Refusal{"NoCert", "tls_server_config:\n  key_file: k\n",
                "/etc/web.yml:2: tls_server_config has no cert_file"},
        Refusal{"NoKey", "tls_server_config:\n  cert_file: c\n",
                "/etc/web.yml:2: tls_server_config has no key_file"},
        Refusal{"EmptyTls", "tls_server_config:\n",
                "/etc/web.yml:1: tls_server_config is empty (it needs cert_file and key_file)"},
        Refusal{"TlsAsList", "tls_server_config: [c, k]\n",
                "/etc/web.yml:1: tls_server_config must be a mapping"},
        Refusal{"EmptyCert", "tls_server_config:\n  cert_file: ''\n  key_file: k\n",
                "/etc/web.yml:2: cert_file must be a non-empty value"},
        Refusal{"BadClientAuth",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: Always\n",
                "/etc/web.yml:4: client_auth_type \"Always\" is not NoClientCert, "
                "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
                "RequireAndVerifyClientCert"},
        Refusal{"VerifyWithoutCa",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n"
                "  client_auth_type: VerifyClientCertIfGiven\n",
                "/etc/web.yml:2: client_auth_type VerifyClientCertIfGiven needs a "
                "client_ca_file to verify against"},
        Refusal{"CaWithoutVerifying",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: ca\n",
                "/etc/web.yml:4: client_ca_file is given but client_auth_type does not verify "
                "client certificates (VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
        Refusal{"BadVersion",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: SSL3\n",
                "/etc/web.yml:4: min_version \"SSL3\" is not TLS10, TLS11, TLS12 or TLS13"},
        Refusal{"MinAboveMax",
                "tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n"
                "  max_version: TLS12\n",
                "/etc/web.yml:2: min_version is above max_version"},
        Refusal{"Md5CryptHash", "basic_auth_users:\n  alice: $1$abc$0123456789012345678901\n",
                "/etc/web.yml:2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
                "$2y$, cost 04 to 31)",
                "$1$abc$0123"},
        Refusal{"PlainPassword", "basic_auth_users:\n  alice: secret\n",
                "/etc/web.yml:2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
                "$2y$, cost 04 to 31)",
                "secret"},
        Refusal{"HashAsList", "basic_auth_users:\n  alice: [HASH]\n",
                "/etc/web.yml:2: the hash of user \"alice\" is not a bcrypt hash ($2a$, $2b$ or "
                "$2y$, cost 04 to 31)"},
        Refusal{"UsersAsList", "basic_auth_users:\n  - alice\n",
                "/etc/web.yml:2: basic_auth_users must map user names to bcrypt hashes"},
        Refusal{"ColonInName", "basic_auth_users:\n  \"a:b\": HASH\n",
                "/etc/web.yml:2: user name \"a:b\" contains a colon"},
        Refusal{"UserTwice", "basic_auth_users:\n  alice: HASH\n  alice: HASH\n",
                "/etc/web.yml:3: user \"alice\" appears twice"},
        Refusal{"NotYaml", "tls_server_config: [a\n",
                "/etc/web.yml:2: end of sequence flow not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened is reported through the same exception type as a parse error, but
// without a line number, with the system's text for the error instead.
TEST(WebConfigTest, UnreadableFileNamesTheFile) {
  try {
    loadWebConfig("/nonexistent/web.yml");
    FAIL() << "accepted";
  } catch (const WebConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/web.yml: cannot be read: No such file or directory");
  }
}

// Checks the form alone, not whether the hash fits a password. The bad entries differ from a good
// hash in one respect where possible, so that a single rule has to refuse them.
TEST(WebConfigTest, BcryptHashForms) {
  struct Case {
    std::string hash;
    bool bcrypt;
  };
  // Drops the 7 characters "$2y$05$". The 53 that remain are 22 of salt and 31 of digest, so
  // prefix and tail together make the 60 of a bcrypt hash.
  const std::string tail = std::string(kHash).substr(7);  // salt and digest
  // The extra "A" after "$2y$5$" brings that entry back to 60 characters (6 + 53 + 1), so a length
  // check cannot refuse it and the one-digit cost must. Likewise the "!" entry has the right
  // length and fails on its last character. The entries with 59 and 61 characters test the length
  // itself.
  const Case cases[] = {
      {kHash, true},
      {"$2a$05$" + tail, true},
      {"$2b$31$" + tail, true},
      {"$2x$05$" + tail, false},  // the old variant with the sign-extension bug
      {"$2y$03$" + tail, false},  // below the lowest cost
      {"$2y$32$" + tail, false},
      {"$2y$5$" + tail + "A", false},
      {"$2y$05$" + tail.substr(1), false},
      {"$2y$05$" + tail + "A", false},
      {"$2y$05$" + tail.substr(1) + "!", false},
      {"$5$rounds=5000$" + tail.substr(15), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBcryptHash(c.hash), c.bcrypt) << c.hash;
}

// Covers the header's outer form (scheme in any case, extra spaces), the base64 decoding and the
// split into name and password.
TEST(BasicAuthTest, ParsesTheCredentials) {
  // `user` and `password` are compared when `ok` is true; refused headers carry empty strings as
  // fillers.
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  // The split is at the first colon: "prom:se:cret" gives "prom" and "se:cret". That is why the
  // web configuration refuses a user name with a colon, which could not be matched. An empty name
  // or an empty password still parses; refusing those is left to BasicAuth.
  const Case cases[] = {
      {"Basic cHJvbTpzZWNyZXQ=", true, "prom", "secret"},
      {"basic cHJvbTpzZWNyZXQ=", true, "prom", "secret"},
      {"BASIC   cHJvbTpzZWNyZXQ=  ", true, "prom", "secret"},
      {"Basic cHJvbTpzZTpjcmV0", true, "prom", "se:cret"},  // "prom:se:cret"
      {"Basic OnNlY3JldA==", true, "", "secret"},           // ":secret"
      {"Basic cHJvbTo=", true, "prom", ""},                 // "prom:"
      {"Basic cHJvbXNlY3JldA==", false, "", ""},            // no colon
      {"Basic cHJvbTpzZWNyZXQ", false, "", ""},             // unpadded
      {"Basic cHJv*TpzZWNyZXQ=", false, "", ""},
      {"Bearer cHJvbTpzZWNyZXQ=", false, "", ""},
      {"BasiccHJvbTpzZWNyZXQ=", false, "", ""},
      {"Basic ", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(parseBasicCredentials(c.header, user, password), c.ok) << c.header;
    // After a refusal the two output strings are left unchecked, so callers cannot rely on what
    // they hold.
    if (c.ok) {
      EXPECT_EQ(user, c.user) << c.header;
      EXPECT_EQ(password, c.password) << c.header;
    }
  }
}

// Builds the Authorization header by encoding `credentials` in base64, three bytes into four
// characters. For "pro" n is 0x70726F, which splits into 28, 7, 9 and 47 and gives "cHJv", the
// start of the encoded headers above. Empty credentials give just "Basic ".
std::string basic(const std::string& credentials) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < credentials.size(); i += 3) {
    // The cast to unsigned char matters for bytes above 127: a signed char would be widened with
    // its sign and set bits outside its own eight.
    unsigned n = static_cast<unsigned char>(credentials[i]) << 16;
    if (i + 1 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 1]) << 8;
    if (i + 2 < credentials.size()) n |= static_cast<unsigned char>(credentials[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Padding stands in for missing input bytes. The 11 bytes of "prom:secret" leave two in the
    // last group, so one "=" is written; a group with one byte gets two.
    out += i + 1 < credentials.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < credentials.size() ? kAlphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// Checks whole headers against a set of users, with the credentials encoded by basic().
TEST(BasicAuthTest, AllowsOnlyTheRightPasswordOfAKnownUser) {
  // Drops just "$2y$", unlike the tail in BcryptHashForms, so the cost stays in and another
  // variant's prefix can be put in front.
  const std::string tail = std::string(kHash).substr(4);
  // $2a$, $2b$ and $2y$ are one algorithm for such passwords: each verifies.
  BasicAuth auth({{"prom", kHash},
                  {"alice", "$2b$" + tail},
                  {"bob", "$2a$" + tail},
                  {"carol", testing::bcryptOf("other pass")}});
  struct Case {
    // A std::string and not a char pointer, because the last case has a NUL inside. Its explicit
    // length of 16 covers "prom:secret" (11), the NUL and "tail" (4).
    std::string credentials;
    bool allowed;
  };
  const Case cases[] = {
      {"prom:secret", true},
      {"alice:secret", true},
      {"bob:secret", true},
      {"carol:other pass", true},
      {"prom:Secret", false},
      {"prom:secret ", false},
      {"prom:secre", false},
      {"prom:", false},
      {"carol:secret", false},
      {"Prom:secret", false},
      {"mallory:secret", false},
      {":secret", false},
      {std::string("prom:secret\0tail", 16), false},  // cut short at the NUL it would match
  };
  // The near misses vary one thing at a time: letter case, a trailing space, a missing last
  // letter, another user's password, an unknown or empty name.
  for (const auto& c : cases) {
    EXPECT_EQ(auth.allows(basic(c.credentials)), c.allowed) << c.credentials;
  }
  EXPECT_FALSE(auth.allows(""));
  // The right credentials, but not encoded: the colon is no base64 character, so decoding has to
  // fail.
  EXPECT_FALSE(auth.allows("Basic prom:secret"));
}

// Shares one temporary directory and one set of keys and certificates among the tests of the
// suite, so they are generated once. Tests may add files to the directory but must not change
// those of pki_. Inside vostrel, `testing::` means vostrel::testing, which is why the gtest names
// are written with a leading `::`.
class TlsFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempAgentDir();
    // Needs the directory to exist, so the order of these two lines is fixed; TearDownTestSuite
    // deletes in reverse.
    pki_ = new testing::TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  // Settings that configureTls accepts. Tests start from a copy and change what they are about, so
  // a failure can be traced to that change.
  TlsSettings good() const {
    TlsSettings tls;
    tls.certFile = pki_->cert;
    tls.keyFile = pki_->key;
    return tls;
  }
  // configureTls on a fresh context: the error, or "" when it succeeded.
  std::string configure(const TlsSettings& tls, SSL_CTX** kept = nullptr) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::string why;
    std::vector<std::string> warnings;
    bool ok = configureTls(*ctx, tls, &why, &warnings);
    // The streamed part is evaluated when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // With `kept`, a context that was configured passes to the caller, who must free it. In the
    // other cases it is freed here, and after a failure the caller's pointer is left as it was.
    if (kept && ok) {
      *kept = ctx;
    } else {
      SSL_CTX_free(ctx);
    }
    return ok ? "" : why;
  }
  static testing::TempAgentDir* dir_;
  static testing::TestPki* pki_;
};
testing::TempAgentDir* TlsFilesTest::dir_ = nullptr;
testing::TestPki* TlsFilesTest::pki_ = nullptr;

// Each case spoils one thing in good() and expects a message that names the setting and the path
// at fault.
TEST_F(TlsFilesTest, EachFileCheckedWithItsName) {
  std::string garbage = dir_->write("garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::function<void(TlsSettings&)> change;
    // Messages ending in "(" are cut there, since what follows in the brackets is not pinned by
    // this test.
    std::string error;  // a prefix of the message; "" for success
  };
  const std::vector<Case> cases = {
      {"Good", [](TlsSettings&) {}, ""},
      {"MissingCert", [](TlsSettings& t) { t.certFile = "/nonexistent/c.pem"; },
       "cert_file /nonexistent/c.pem: No such file or directory"},
      {"MissingKey", [](TlsSettings& t) { t.keyFile = "/nonexistent/k.pem"; },
       "key_file /nonexistent/k.pem: No such file or directory"},
      {"CertIsADirectory", [&](TlsSettings& t) { t.certFile = dir_->path(); },
       "cert_file " + dir_->path() + ": no PEM certificate ("},
      {"CertNotPem", [&](TlsSettings& t) { t.certFile = garbage; },
       "cert_file " + garbage + ": no PEM certificate ("},
      {"KeyNotPem", [&](TlsSettings& t) { t.keyFile = garbage; },
       "key_file " + garbage + ": no unencrypted PEM private key ("},
      {"KeyEncrypted", [&](TlsSettings& t) { t.keyFile = pki_->encryptedKey; },
       "key_file " + pki_->encryptedKey + ": no unencrypted PEM private key ("},
      {"KeyOfAnotherCert", [&](TlsSettings& t) { t.keyFile = pki_->otherKey; },
       "key_file " + pki_->otherKey + " does not match the certificate in cert_file " + pki_->cert},
      {"KeyGivenAsCert", [&](TlsSettings& t) { t.certFile = pki_->key; },
       "cert_file " + pki_->key + ": no PEM certificate ("},
      {"ClientCaMissing",
       [](TlsSettings& t) {
         // The mode is set along with the file because a CA goes with a verifying mode; the parser
         // refuses one without the other.
         t.clientCaFile = "/nonexistent/ca.pem";
         t.clientAuth = ClientAuth::kRequireAndVerify;
       },
       "client_ca_file /nonexistent/ca.pem: No such file or directory"},
      {"ClientCaNotPem",
       [&](TlsSettings& t) {
         t.clientCaFile = garbage;
         t.clientAuth = ClientAuth::kRequireAndVerify;
       },
       "client_ca_file " + garbage + ": no PEM certificate ("},
  };
  for (const auto& c : cases) {
    // Starts afresh for each case, so no change carries over to the next.
    TlsSettings tls = good();
    c.change(tls);
    std::string error = configure(tls);
    // Success needs its own branch: the empty string is a prefix of any error, so the comparison
    // below would accept every outcome.
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // If the error is shorter than the prefix, substr returns what there is and the comparison
      // fails. An unexpected success, which gives "", fails the same way.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    }
  }
}

// Reads the settings back from the context, without a handshake.
TEST_F(TlsFilesTest, VersionsAndClientCertificateModes) {
  struct Case {
    ClientAuth auth;
    int mode;
  };
  // Request and VerifyIfGiven share one mode, as do RequireAny and RequireAndVerify. What
  // separates the pairs is the verify callback checked below.
  const Case cases[] = {
      {ClientAuth::kNone, SSL_VERIFY_NONE},
      {ClientAuth::kRequest, SSL_VERIFY_PEER},
      {ClientAuth::kRequireAny, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
      {ClientAuth::kVerifyIfGiven, SSL_VERIFY_PEER},
      {ClientAuth::kRequireAndVerify, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
  };
  for (const auto& c : cases) {
    TlsSettings tls = good();
    tls.clientAuth = c.auth;
    // Just the two verifying modes get a CA file, as the parser demands.
    if (c.auth == ClientAuth::kVerifyIfGiven || c.auth == ClientAuth::kRequireAndVerify) {
      tls.clientCaFile = pki_->caCert;
    }
    // Differs from the default of 12, so the check of the minimum version shows that the setting
    // reached the context.
    tls.minVersion = 13;
    SSL_CTX* ctx = nullptr;
    // ASSERT, because after a failure ctx is still null and the calls below would use it.
    ASSERT_EQ(configure(tls, &ctx), "");
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), c.mode);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    // Only the modes that verify keep OpenSSL's own chain check.
    bool acceptsAny = c.auth == ClientAuth::kRequest || c.auth == ClientAuth::kRequireAny;
    // With SSL_VERIFY_PEER OpenSSL ends the handshake when the client's chain does not verify. The
    // modes that accept any certificate therefore need a callback of their own to override that
    // result.
    EXPECT_EQ(SSL_CTX_get_verify_callback(ctx) != nullptr, acceptsAny);
    SSL_CTX_free(ctx);
  }
}

// A certificate for the server key valid from `fromDays` to `toDays` from
// now (the openssl command cannot date one in the past).
std::string datedCertificate(const testing::TempAgentDir& dir, const std::string& keyFile,
                             long fromDays, long toDays) {
  std::FILE* in = std::fopen(keyFile.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Offsets are in seconds from now, 86400 to a day: -3 days becomes -259200, and a negative value
  // dates the certificate in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
  X509_set_pubkey(cert, key);
  // The name still belongs to the certificate and is edited in place, so it is not freed
  // separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Subject and issuer are the same name and the key signs itself, so no CA is needed.
  X509_set_issuer_name(cert, name);
  // Signing comes last, as the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  // The name holds the start day alone: two certificates with the same fromDays would overwrite
  // each other. The cases below use -3, 2 and -1.
  std::string path = dir.path() + "/dated" + std::to_string(fromDays) + ".pem";
  std::FILE* out = std::fopen(path.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return path;
}

// A certificate outside its dates must not stop the agent: configureTls succeeds and reports
// through `warnings`.
TEST_F(TlsFilesTest, ACertificateOutsideItsValidityIsAWarning) {
  // Days from now, then the end of the expected warning. The windows lie wholly in the past,
  // wholly in the future and around the present.
  const std::pair<std::pair<long, long>, std::string> cases[] = {
      {{-3, -1}, " has expired"}, {{2, 3}, " is not valid yet"}, {{-1, 1}, ""}};
  for (const auto& [days, warning] : cases) {
    TlsSettings tls = good();
    // Made from the key that good() names, so the check that key and certificate match still
    // passes.
    tls.certFile = datedCertificate(*dir_, pki_->key, days.first, days.second);
    // Calls configureTls directly, because configure() expects that there are no warnings.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::string why;
    std::vector<std::string> warnings;
    EXPECT_TRUE(configureTls(*ctx, tls, &why, &warnings)) << why;
    SSL_CTX_free(ctx);
    if (warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // ASSERT keeps warnings[0] below in range.
      ASSERT_EQ(warnings.size(), 1u) << tls.certFile;
      EXPECT_EQ(warnings[0], "the certificate in " + tls.certFile + warning);
    }
  }
}

TEST(WebAccessTest, LoopbackOrNot) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"localhost", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"192.168.1.10", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"example.com", false},
      {"localhost.example.com", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

// Goes through the four combinations of TLS and basic auth. On a loopback address even the bare
// configuration gives no warning.
TEST(WebAccessTest, WarnsBeyondLoopbackUntilBothAreThere) {
  WebConfig none, tls, users, both;
  // Default settings without file names are enough here: the warning depends on TLS being present,
  // not on its contents.
  tls.tls = TlsSettings{};
  users.users.push_back({"prom", kHash});
  both.tls = TlsSettings{};
  both.users = users.users;
  // The common end of the warnings; the part before it names just what is missing.
  const std::string advice =
      ": whoever reaches the port reads the figures; name a web configuration file "
      "(--web.config.file or web_config_file) with tls_server_config and basic_auth_users";
  EXPECT_EQ(exposureWarning("127.0.0.1", none), "");
  EXPECT_EQ(exposureWarning("::1", none), "");
  EXPECT_EQ(
      exposureWarning("0.0.0.0", none),
      "the HTTP API listens on 0.0.0.0, beyond loopback, without TLS and basic auth" + advice);
  EXPECT_EQ(exposureWarning("10.0.0.1", tls),
            "the HTTP API listens on 10.0.0.1, beyond loopback, without basic auth" + advice);
  EXPECT_EQ(exposureWarning("::", users),
            "the HTTP API listens on ::, beyond loopback, without TLS" + advice);
  EXPECT_EQ(exposureWarning("0.0.0.0", both), "");
}

// The main configuration resolves web_config_file like the web configuration resolves its own
// files: relative to the directory of the file that names it.
TEST(WebAccessTest, ConfigurationFileNamesTheWebConfiguration) {
  EXPECT_EQ(parseConfig("web_config_file: web.yml\n", "/etc/vostrel/vostrel.yaml").webConfigFile,
            "/etc/vostrel/web.yml");
  EXPECT_EQ(
      parseConfig("web_config_file: /srv/web.yml\n", "/etc/vostrel/vostrel.yaml").webConfigFile,
      "/srv/web.yml");
  // A missing key gives an empty name, whereas a key that is present but empty, or a list, is an
  // error.
  EXPECT_EQ(parseConfig("flush_interval: 5\n", "/etc/vostrel/vostrel.yaml").webConfigFile, "");
  EXPECT_THROW(parseConfig("web_config_file: ''\n", "v.yaml"), ConfigError);
  EXPECT_THROW(parseConfig("web_config_file: [a, b]\n", "v.yaml"), ConfigError);
}

}  // namespace
}  // namespace vostrel::agent
