#include "server/desk_server.hpp"

namespace sorvik::lab {

Status run_desk_server() {
  return fail("the desk server is not available in this build");
}

}  // namespace sorvik::lab
