/*
 * Plays sounds by event name through one libcanberra context that lives as long as the player. A
 * failure to create the context is remembered instead of thrown, so construction succeeds and each
 * later call deals with the missing context in its own way: cancelling does nothing, playing
 * throws, and the bell falls back to Qt's beep.
 */
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/SoundPlayer.h"

#include <QApplication>
#include <canberra.h>
#include <memory>
#include <string>

namespace quillmere {

namespace {

// Every sound is played under one identifier, so cancelling it cuts off whatever played last.
constexpr std::uint32_t soundID = 1;
constexpr const char* bellSound = "bell";

struct ContextDeleter {
    void operator()(ca_context* context) const { ca_context_destroy(context); }
};

class CanberraSoundPlayer final : public SoundPlayer {
public:
    CanberraSoundPlayer() {
        ca_context* made = nullptr;
        createStatus_ = ca_context_create(&made);
        if (createStatus_ != CA_SUCCESS) {
            return;
        }
        // Ownership passes to the smart pointer only after creation succeeded, so a non-null
        // context_ is what the other methods test for.
        context_.reset(made);
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Quillmere", CA_PROP_APPLICATION_ID,
                                "quillmere", CA_PROP_APPLICATION_ICON_NAME, "quillmere", nullptr);
    }

    void cancel() override {
        if (context_) {
            ca_context_cancel(context_.get(), soundID);
        }
    }

    // Success means that playback was started, not that it has ended. A name the sound theme lacks
    // is an ordinary result that the caller can act on; every other failure throws with
    // libcanberra's text.
    Result play(const std::string& name) override {
        if (!context_) {
            throw SoundPlayerError(std::string("ca_context_create: ") + ca_strerror(createStatus_));
        }
        const int status = ca_context_play(context_.get(), soundID, CA_PROP_EVENT_ID, name.c_str(),
                                           CA_PROP_EVENT_DESCRIPTION, "Downloads finished", nullptr);
        if (status == CA_SUCCESS) {
            return Result::started;
        }
        if (status == CA_ERROR_NOTFOUND) {
            return Result::notFound;
        }
        throw SoundPlayerError(std::string("ca_context_play: ") + ca_strerror(status));
    }

    // Never throws for a missing context or a failed play, unlike play(): either one leads to the
    // beep. The beep is posted because QApplication belongs to the main thread, and this may be
    // called from another.
    void bell() override {
        if (context_ &&
            ca_context_play(context_.get(), soundID, CA_PROP_EVENT_ID, bellSound, nullptr) == CA_SUCCESS) {
            return;
        }
        postToMain([] { QApplication::beep(); });
    }

private:
    // Kept so that play() can say why there is no context.
    int createStatus_ = CA_SUCCESS;
    std::unique_ptr<ca_context, ContextDeleter> context_;
};

} // namespace

std::shared_ptr<SoundPlayer> SoundPlayer::canberra() {
    return std::make_shared<CanberraSoundPlayer>();
}

} // namespace quillmere
