// Readiness notification to the service manager.
#pragma once

#include <string>

#include "common/status.h"

namespace bm {

// Sends `state` (e.g. "READY=1") as one datagram to the Unix datagram socket
// named by the environment variable "NOTIFY_SOCKET" (a leading "@" names an
// abstract socket).  Returns false without error when the variable is
// empty or unset.  With `unset_environment` the variable is removed first,
// so that child processes do not notify on our behalf.  Returns true when
// the datagram was sent; a socket error is returned as the error.
Result<bool> SdNotify(bool unset_environment, const std::string& state);

}  // namespace bm
