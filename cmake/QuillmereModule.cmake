# quillmere_sources(OUT PATTERNS...)
# The files matching PATTERNS (*.cpp, ...) in the current source folder and its subfolders, but for those
# in a subfolder with a CMakeLists.txt of its own, which builds a target of its own.
function(quillmere_sources out)
  set(globs "")
  foreach(pattern IN LISTS ARGN)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${globs})
  file(GLOB_RECURSE list_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  set(others "")
  foreach(list_file IN LISTS list_files)
    get_filename_component(folder ${list_file} DIRECTORY)
    if(NOT folder STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      list(APPEND others "${folder}/")
    endif()
  endforeach()
  set(sources "")
  foreach(file IN LISTS found)
    set(ours TRUE)
    foreach(other IN LISTS others)
      string(FIND "${file}" "${other}" at)
      if(at EQUAL 0)
        set(ours FALSE)
      endif()
    endforeach()
    if(ours)
      list(APPEND sources ${file})
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quillmere_module(NAME [DEPS targets...] [LIBS libraries...])
# One library per folder under src/, built from every source file in it and its subfolders (its parts).
function(quillmere_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  quillmere_sources(sources *.cpp *.c)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# quillmere_tests(NAME [UI] [DEPS targets...] [LABELS labels...] [FIXTURES fixtures...]
#                  [ENVIRONMENT VAR=value...] [RESOURCE_LOCK resources...])
# One GoogleTest executable per folder under tests/, registered test by test. A suite that requires
# fixtures (the loopback servers "sshd", "ftps": see tests/servers/CMakeLists.txt) also gets
# QUILLMERE_TEST_SERVERS, the servers' state folder, in its environment. A UI suite runs under the kit's
# QApplication main (tests/support/ui), may hold QObjects of its own, and its tests are named "UI.<suite>.<test>"
# so that `ctest -R UI` selects them.
# Its sources are those of its folder and of the subfolders without a CMakeLists.txt of their own.
function(quillmere_tests name)
  cmake_parse_arguments(ARG "UI" "" "DEPS;LABELS;FIXTURES;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  quillmere_sources(sources *.cpp)
  add_executable(${name} ${sources})
  set(prefix "")
  if(ARG_UI)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} QuillmereUITestSupport)
    set(prefix "UI.")
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} QuillmereTestSupport GTest::gmock GTest::gtest_main)
  endif()
  # Tests labelled gui may share one X display (under `xvfb-run -a ctest`), where each finds, counts and
  # drives the windows it sees and moves the display's one pointer: they take turns.
  if("gui" IN_LIST ARG_LABELS)
    list(APPEND ARG_RESOURCE_LOCK x-display)
  endif()
  if(ARG_FIXTURES AND QUILLMERE_TEST_SERVERS_DIR)
    list(APPEND ARG_ENVIRONMENT "QUILLMERE_TEST_SERVERS=${QUILLMERE_TEST_SERVERS_DIR}")
  endif()
  # The UI draws text: its tests run with fonts the build chose (tests/support/ui/fonts), the first family
  # for every suite and each other one for the widget suites, which need nothing else around them.
  set(other_fonts "")
  if(ARG_UI)
    get_property(font_configs GLOBAL PROPERTY QUILLMERE_UI_FONT_CONFIGS)
    if(font_configs)
      list(POP_FRONT font_configs first_fonts)
      string(REPLACE "=" ";" first_fonts "${first_fonts}")
      list(GET first_fonts 0 family)
      list(GET first_fonts 1 config)
      if(NOT ARG_LABELS AND NOT ARG_FIXTURES)
        set(other_fonts ${font_configs})
      endif()
      list(APPEND ARG_ENVIRONMENT "FONTCONFIG_FILE=${config}")
      list(APPEND ARG_FIXTURES fonts-${family})
    endif()
  endif()
  # gtest_discover_tests flattens a property with several values (two fixtures, two labels) into
  # separate arguments, so the properties are set by a file CTest includes after the discovered
  # tests, from the list of their names.
  set(assignments "")
  foreach(property IN ITEMS LABELS FIXTURES ENVIRONMENT RESOURCE_LOCK)
    if(ARG_${property})
      set(key ${property})
      if(property STREQUAL "FIXTURES")
        set(key FIXTURES_REQUIRED)
      endif()
      string(APPEND assignments " ${key} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  quillmere_discover_tests(${name} "${prefix}" ${name} "${assignments}")
  foreach(fonts IN LISTS other_fonts)
    string(REPLACE "=" ";" fonts "${fonts}")
    list(GET fonts 0 family)
    list(GET fonts 1 config)
    quillmere_discover_tests(${name} "${prefix}${family}." ${name}_${family}
      " ENVIRONMENT [==[FONTCONFIG_FILE=${config}]==] FIXTURES_REQUIRED [==[fonts-${family}]==]")
  endforeach()
endfunction()

# Registers the tests of executable `name` under `prefix`, with the properties `assignments`
# (" KEY [==[value]==] ...") set by a file CTest includes after the discovered tests.
function(quillmere_discover_tests name prefix list assignments)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}" TEST_LIST ${list}_TESTS)
  if(assignments)
    set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake)
    file(WRITE ${properties_file}
      "foreach(test IN LISTS ${list}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES${assignments})\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
  endif()
endfunction()
