/*
 * Supplies a keep-awake service whose activities are plain base objects, so that beginning or
 * ending one has no effect.
 */
#include "QuillmereTransfers/Coordinator/KeepAwake.h"

namespace quillmere {
namespace {

class NoKeepAwake final : public KeepAwake {
public:
    std::unique_ptr<KeepAwakeActivity> begin(std::string_view) override {
        return std::make_unique<KeepAwakeActivity>();
    }
};

} // namespace

std::shared_ptr<KeepAwake> KeepAwake::none() {
    return std::make_shared<NoKeepAwake>();
}

} // namespace quillmere
