// The signals that stop a run: Ctrl-C, SIGTERM, a closed terminal (SIGHUP)
// and a reader that went away (SIGPIPE, as in `| head -1`), each as Ctrl-C:
// the simulator is stopped, the history closed.
#pragma once

#include "runner/base/stopper.h"

namespace vedahost {

// Installs the handlers; each requests a stop on `stop`, which must live as
// long as the process.
void InstallStopSignals(Stopper& stop);

}  // namespace vedahost
