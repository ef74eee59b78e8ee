#pragma once

#include "QuillmereCore/UUID.h"

#include <QMainWindow>

namespace quillmere {

class QuillmereModel;

// Stands for a connection window until the real one is part of the application: the window the shell
// opens, titled as a connection window, saying what this build can show.
class InterimConnectionWindow final : public QMainWindow {
public:
    InterimConnectionWindow(QuillmereModel& model, const UUID& id);
};

} // namespace quillmere
