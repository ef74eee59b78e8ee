#!/bin/sh
# Runs a test executable on X11: on the display it was given, else on a virtual one of its own. Listing the
# tests needs no display.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
if [ -n "$DISPLAY" ]; then
  exec env QT_QPA_PLATFORM=xcb "$@"
fi
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$@"
fi
exec "$@"
