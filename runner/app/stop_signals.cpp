/*
 * Turns stop signals into a request on one Stopper, reached through a global because a handler
 * receives only the signal number.
 */
#include "runner/app/stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace vedahost {

namespace {

Stopper* g_stop = nullptr;

void OnStopSignal(int) { g_stop->Request(); }  // async-signal-safe: see Stopper

}  // namespace

void InstallStopSignals(Stopper& stop) {
  // Set before any handler is installed, so OnStopSignal never finds it null.
  g_stop = &stop;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

}  // namespace vedahost
