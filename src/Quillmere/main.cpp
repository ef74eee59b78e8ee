#include "QuillmereUI/Toolkit/Formatters.h"

#include <cstdio>

// Until the application shell exists the executable only says what it would run as.
int main() {
    std::puts(quillmere::appEnvironmentLine().toStdString().c_str());
    return 0;
}
