#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "cmd/ostrelld/stop_signal.hpp"

namespace ostrelld::program {
namespace {

// The console's handler runs on a thread of its own, made by the system.
std::mutex mu;
std::condition_variable changed;
bool requested = false;
bool stopped = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::unique_lock lock(mu);
  requested = true;
  changed.notify_all();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // Closing, log-off and shut-down end the process as soon as this returns.
      changed.wait(lock, [] { return stopped; });
      return TRUE;
  }
}

}  // namespace

StopSignal::StopSignal() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
  std::lock_guard lock(mu);
  stopped = true;
  changed.notify_all();
}

void StopSignal::Wait() {
  std::unique_lock lock(mu);
  changed.wait(lock, [] { return requested; });
}

}  // namespace ostrelld::program
