#include "platform/ProcessPriority.h"

#include <sys/resource.h>

namespace zorvanesse::platform {

void RaiseProcessPriority() {
  // "Above normal": one nice step up. Needs CAP_SYS_NICE; the result is ignored.
  (void)setpriority(PRIO_PROCESS, 0, -1);
}

void OptOutOfPowerThrottling() {}

}  // namespace zorvanesse::platform
