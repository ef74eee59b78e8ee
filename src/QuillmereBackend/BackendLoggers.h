#pragma once

#include "QuillmereLogging/AppLogger.h"

namespace quillmere {

// The service client's loggers, made once on first use over the application's log-file writer: "backend"
// for service requests and device identity, "account" for keychain items and the stored account.
const AppLogger& backendLogger();
const AppLogger& accountLogger();

} // namespace quillmere
