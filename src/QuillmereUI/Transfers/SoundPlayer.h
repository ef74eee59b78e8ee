#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere {

// The sound server did not play a sound; `reason` is its own word for why, which holds no secret.
class SoundPlayerError final : public std::runtime_error, public DiagnosticError {
public:
    explicit SoundPlayerError(std::string reason)
        : std::runtime_error("The sound could not be played."), reason_(std::move(reason)) {}
    std::string diagnosticText() const override { return "SoundPlayerError " + reason_; }

private:
    std::string reason_;
};

// Plays named sounds of the desktop's sound theme. Calls may wait on the sound server, so callers make them
// off the main thread, one at a time.
class SoundPlayer {
public:
    enum class Result { started, notFound };

    virtual ~SoundPlayer() = default;

    // Stops the sound this player started last, when it still sounds.
    virtual void cancel() = 0;
    // Starts the theme's sound `name` and returns without waiting for its end. Throws SoundPlayerError when
    // the sound server fails.
    virtual Result play(const std::string& name) = 0;
    // The theme's alert sound, else the display's bell.
    virtual void bell() = 0;

    // libcanberra with the user's sound theme (the freedesktop theme where none is set).
    static std::shared_ptr<SoundPlayer> canberra();
};

} // namespace quillmere
