/*
 * Prints the broken-invariant message to stderr, then ends the process through one shared abort
 * path.
 */
#include "corbel/types/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace corbel::types {
namespace {

[[noreturn]] void end_line_and_abort() {
  std::fputc('\n', stderr);
  // abort need not flush stdio, so output still buffered for stdout could be lost.
  std::fflush(stdout);
  std::abort();
}

}  // namespace

void fatal() {
  std::fputs("this should never happen", stderr);
  end_line_and_abort();
}

void fatal(std::string_view what) {
  std::fputs("this should never happen: ", stderr);
  std::fwrite(what.data(), 1, what.size(), stderr);
  end_line_and_abort();
}

}  // namespace corbel::types
