#pragma once

namespace zorvanesse::platform {

// Raises the scheduling priority of the process a little above normal. Best effort:
// without the privilege to raise it the call changes nothing.
void RaiseProcessPriority();

// Asks the system not to slow the process down to save power. There is no such
// per-process setting here; the call exists so that start-up reads the same everywhere.
void OptOutOfPowerThrottling();

}  // namespace zorvanesse::platform
