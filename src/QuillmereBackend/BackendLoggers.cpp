/*
 * Keeps two shared loggers, each built on its first call and handed out by reference.
 */
#include "QuillmereBackend/BackendLoggers.h"

namespace quillmere {

const AppLogger& backendLogger() {
    static const AppLogger logger("backend");
    return logger;
}

const AppLogger& accountLogger() {
    static const AppLogger logger("account");
    return logger;
}

} // namespace quillmere
