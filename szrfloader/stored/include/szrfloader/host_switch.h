// Switches of the host's command line the stored-recording reader obeys.
#pragma once

#include "runtime/host_switch.h"

namespace sorv::szrf {

using runtime::HostSwitch;

// Every item of a channel is checked for data, and sweeps are kept in time
// order ("/ZSSRecover").
inline const HostSwitch kRecoverSwitch{u"/ZSSRecover"};
// Sample event marks are added to every recording ("/ManualScreenShots").
inline const HostSwitch kScreenShotsSwitch{u"/ManualScreenShots"};

}  // namespace sorv::szrf
