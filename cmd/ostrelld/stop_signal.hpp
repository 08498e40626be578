// The operator's request to stop the node: SIGINT or SIGTERM on Linux; Ctrl-C, Ctrl-Break,
// closing the console, logging off or shutting down on Windows.
#pragma once

namespace ostrelld::program {

class StopSignal {
 public:
  // Construct before any other thread starts: on Linux the threads inherit the blocked signals,
  // so only Wait sees them.
  StopSignal();
  // On Windows a closing console ends the process once its handler returns: the handler waits
  // for this, so that the orderly stop finishes first.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Blocks until a stop is requested.
  void Wait();
};

}  // namespace ostrelld::program
