# The hardening Debian builds its packages with: what
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12
# (stack protector, fortified C library calls, format checks, read-only
# relocations bound at start, a position-independent executable). Kept here
# as words rather than asked of dpkg-buildflags at configure time, so every
# build of the tree gets the same; the package test runs hardening-check on
# the result. The sanitizer and fuzz builds turn it off: their run-times
# replace the very calls the fortified headers would check.
option(QUORVEX_HARDENING "Build with Debian's hardening flags (Linux)" ON)
if(WIN32 OR QUORVEX_FUZZ OR NOT QUORVEX_HARDENING)
  return()
endif()

# Fortified calls need the optimiser; a Debug build warns without it. Any
# level the compiler or the caller set already gives way to this one.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(-Wl,-z,relro -Wl,-z,now)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
