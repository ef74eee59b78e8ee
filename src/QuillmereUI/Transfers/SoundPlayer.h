#pragma once

#include <memory>
#include <string>

namespace quillmere {

// Plays named sounds of the desktop's sound theme. Calls may wait on the sound server, so callers make them
// off the main thread, one at a time.
class SoundPlayer {
public:
    enum class Result { started, notFound, failed };

    virtual ~SoundPlayer() = default;

    // Stops the sound this player started last, when it still sounds.
    virtual void cancel() = 0;
    // Starts the theme's sound `name` and returns without waiting for its end.
    virtual Result play(const std::string& name) = 0;
    // The theme's alert sound, else the display's bell.
    virtual void bell() = 0;

    // libcanberra with the user's sound theme (the freedesktop theme where none is set).
    static std::shared_ptr<SoundPlayer> canberra();
};

} // namespace quillmere
