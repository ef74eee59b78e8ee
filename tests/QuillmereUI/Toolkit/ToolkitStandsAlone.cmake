# Toolkit is what every other part of the application's UI builds on, so it includes none of them: a Toolkit
# file that needs the application model or a window belongs with that part instead. Fails, naming each such
# include, when one is found under TOOLKIT_DIR.
file(GLOB_RECURSE files "${TOOLKIT_DIR}/*.h" "${TOOLKIT_DIR}/*.cpp")
set(found "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^#include \"QuillmereUI/")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^#include \"QuillmereUI/Toolkit/")
      string(APPEND found "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Toolkit includes other parts of the UI:${found}")
endif()
