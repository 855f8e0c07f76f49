#include "sorvik_common/result.hpp"

#include <cstring>
#include <string>

namespace sorvik {

std::string Error::chain() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

Error errno_error(int err, std::string what) {
  Error error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  error.context(std::move(what));
  return error;
}

}  // namespace sorvik
