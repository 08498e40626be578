/*
 * Blocks SIGINT and SIGTERM at construction, so they stay pending instead of killing the process,
 * until Wait collects one with sigwait; no signal handler is involved.
 */
#include <signal.h>

#include "cmd/ostrelld/stop_signal.hpp"

namespace ostrelld::program {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignal::StopSignal() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignal::~StopSignal() = default;

void StopSignal::Wait() {
  const sigset_t set = stopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace ostrelld::program
