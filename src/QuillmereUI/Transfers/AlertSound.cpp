#include "QuillmereCore/Unicode.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"

#include <algorithm>
#include <system_error>

namespace quillmere {

const std::filesystem::path& AlertSound::soundsDirectory() {
    static const std::filesystem::path directory("/usr/share/sounds/freedesktop/stereo");
    return directory;
}

const std::vector<AlertSound>& AlertSound::available() {
    // A function-local static is initialised once even when first used from two threads at the same time.
    static const std::vector<AlertSound> sounds = listed(soundsDirectory());
    return sounds;
}

std::vector<AlertSound> AlertSound::listed(const std::filesystem::path& directory) {
    std::vector<AlertSound> sounds;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::path& file = entry->path();
        // Only the exact extension counts, as the theme's own files are named.
        if (file.extension().string() == ".oga") {
            sounds.push_back(AlertSound{file.stem().string()});
        }
    }
    std::stable_sort(sounds.begin(), sounds.end(), [](const AlertSound& a, const AlertSound& b) {
        return unicode::localizedStandardCompare(a.name, b.name) < 0;
    });
    return sounds;
}

} // namespace quillmere
