#pragma once

#include "QuillmereTransfers/Job/URL.h"

#include <string>
#include <string_view>

namespace quillmere {

// The local file URL that a drop target wrote as the place of a dropped file ("file://host/path", the path
// percent-encoded). Only this machine's files are taken: the host must be empty, "localhost" or
// `ownHostName`, and the path absolute. Anything else is outside input that names no place here and throws
// DownloadError::invalidDestination().
URL directSaveDestination(std::string_view uri, std::string_view ownHostName);

// This machine's host name as gethostname() reports it; empty when it cannot be read.
std::string localHostName();

} // namespace quillmere
