// basic_auth.cc -- parsing "Basic" credentials and verifying them with crypt_r.
#include "agent/web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vostrel::agent {
namespace {

// Decides whether an Authorization header carries a known user's password. parseBasicCredentials
// splits the header into name and password; allows then picks the user's stored hash, or the decoy
// for an unknown name, runs bcrypt with it and compares the results. The constructor fills the map
// and makes the decoy, and throws if it cannot, so allows can count on both.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; false on anything else.
bool decodeBase64(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // The length is at least 4 here, so looking at the last two characters stays in range.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = base64Value(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    // "TQ==" gives 19 and 16, that is 12 bits holding 1232; shifted right by 4 this is 77, the
    // letter M, and the 4 bits left over are dropped.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// The cost field of a bcrypt hash ("$2b$NN$...").
int costOf(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// crypt_r of `password` with the salt and cost of `hash`; empty on failure.
std::string bcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (!out || out[0] == '*') return {};  // "*0"/"*1": crypt's failure tokens
  return out;
}

}  // namespace

bool parseBasicCredentials(const std::string& authorization, std::string& user,
                           std::string& password) {
  constexpr std::size_t kScheme = 5;  // "Basic", in any case
  if (authorization.size() <= kScheme + 1 || strncasecmp(authorization.c_str(), "basic", 5) != 0 ||
      authorization[kScheme] != ' ') {
    return false;
  }
  std::size_t start = authorization.find_first_not_of(' ', kScheme);
  std::size_t end = authorization.find_last_not_of(' ');
  // With only spaces after the scheme, end points back into "Basic", so this must return before
  // substr uses it.
  if (start == std::string::npos) return false;
  std::string decoded;
  if (!decodeBase64(authorization.substr(start, end - start + 1), decoded)) return false;
  // Only the first colon separates: "ann:a:b" is user "ann" with password "a:b". The outputs are
  // written after the last check, so a failure leaves them unchanged.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

BasicAuth::BasicAuth(const std::vector<BasicAuthUser>& users) {
  if (users.empty()) throw std::invalid_argument("BasicAuth without users");
  // If a name is listed twice, its last hash counts.
  for (const auto& user : users) hashes_[user.name] = user.hash;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null pointer and zero length make the library draw the salt's random bytes itself. The
  // cost is that of the first user's hash.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(costOf(users.front().hash)), nullptr, 0,
                        salt, sizeof salt)) {
    throw std::runtime_error("crypt_gensalt_rn($2b$) failed");
  }
  decoy_ = bcrypt("decoy", salt);
  if (decoy_.empty()) throw std::runtime_error("crypt_r with bcrypt failed");
}

bool BasicAuth::allows(const std::string& authorization) const {
  std::string user, password;
  if (!parseBasicCredentials(authorization, user, password)) return false;
  auto found = hashes_.find(user);
  const std::string& hash = found != hashes_.end() ? found->second : decoy_;
  // crypt_r reads a C string: a password with a NUL would be cut short.
  bool whole = password.find('\0') == std::string::npos;
  std::string computed = bcrypt(whole ? password : std::string(), hash);
  // Sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from both; a failed
  // bcrypt gives an empty string and stops here.
  bool same = computed.size() == hash.size() &&
              CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  // A match with the decoy is not enough: the user must exist as well.
  return same && whole && found != hashes_.end();
}

}  // namespace vostrel::agent
