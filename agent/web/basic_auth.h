// basic_auth.h -- HTTP basic authentication against bcrypt hashes.
//
// Thread-safety: allows() is const and may run on many threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/web/web_config.h"

namespace vostrel::agent {

class BasicAuth {
 public:
  // `users` non-empty, their hashes checked by isBcryptHash().
  explicit BasicAuth(const std::vector<BasicAuthUser>& users);

  // Whether the value of an Authorization header names a user and the
  // password of its hash. An unknown user costs a bcrypt computation all the
  // same, and hashes are compared in constant time, so that the answer's
  // time tells nothing about which part was wrong.
  bool allows(const std::string& authorization) const;

 private:
  std::map<std::string, std::string> hashes_;
  std::string decoy_;  // a hash of the same cost for unknown users
};

// The credentials of "Basic <base64 of user:password>"; false when the value
// is not of that form.
bool parseBasicCredentials(const std::string& authorization, std::string& user,
                           std::string& password);

}  // namespace vostrel::agent
