/*
 * Builds the user message for a denied item once, from the member itemPath_, because the parameter
 * has already been moved from by then.
 */
#include "QuillmereTransfers/Job/DeniedItemError.h"

#include <utility>

namespace quillmere {

DeniedItemError::DeniedItemError(RemoteError refusal, std::string itemPath)
    : refusal_(std::move(refusal)), itemPath_(std::move(itemPath)),
      message_("The server denied access to \u201C" + itemPath_ +
               "\u201D in this download. Change its permissions on the server, or download the items beside "
               "it.") {}

} // namespace quillmere
