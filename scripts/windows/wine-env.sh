# Sourced by the Windows scripts: wine without a display, Mono or Gecko, and
# quiet unless WINEDEBUG is set already. The caller sets WINEPREFIX.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"
