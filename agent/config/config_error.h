// config_error.h -- the error of a configuration file that cannot be used, thrown by the file's
// reader and by the settings read from it.
#pragma once

#include <stdexcept>

namespace vostrel::agent {

// "FILE:LINE: what is wrong". Nothing is published from a file that fails.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vostrel::agent
