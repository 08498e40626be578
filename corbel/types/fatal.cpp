#include "corbel/types/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace corbel::types {

void fatal() {
  std::fputs("this should never happen\n", stderr);
  std::fflush(stdout);
  std::abort();
}

}  // namespace corbel::types
