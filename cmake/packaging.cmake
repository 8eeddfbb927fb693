# What an admin gets: the install rules and the packages made from them.
#
# The settings and the log live beside the executable, so everything goes
# into one folder of its own. The sample settings ship as quorvex.ini.sample:
# quorvex.ini itself belongs to the admin, is made from the sample only where
# none exists, and is never overwritten or removed by an upgrade or a purge.

if(WIN32)
  # A ZIP per architecture, unpacked into a folder of the admin's choosing.
  # Its texts get CR LF line ends, which every Windows editor shows right.
  # The sample comes twice: quorvex.ini for a first install, and
  # quorvex.ini.sample, which an unzip over an installed folder may replace
  # while the admin keeps an edited quorvex.ini.
  foreach(text quorvex.ini README.txt)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/config/${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/zip/${text} "${content}")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zip/${text} DESTINATION .)
  endforeach()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zip/quorvex.ini DESTINATION . RENAME quorvex.ini.sample)
  install(TARGETS quorvex RUNTIME DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quorvex-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /opt/quorvex CACHE PATH "Install folder: the executable, its settings and its log" FORCE)
  endif()
  install(TARGETS quorvex RUNTIME DESTINATION . COMPONENT relay)
  # Stripped, as the package strips it (CPACK_STRIP_FILES), whether or not
  # `cmake --install` is given --strip.
  if(CMAKE_STRIP)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/quorvex\"
                                  COMMAND_ERROR_IS_FATAL ANY)" COMPONENT relay)
  endif()
  install(FILES config/quorvex.ini DESTINATION . RENAME quorvex.ini.sample COMPONENT relay)
  install(FILES README.md DESTINATION . COMPONENT relay)
  # Not in the package, whose postinst does the same on the target machine.
  install(CODE [[
    set(ini "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/quorvex.ini")
    if(EXISTS "${ini}")
      message(STATUS "Kept: ${ini}")
    else()
      message(STATUS "Sample copied: ${ini}")
      file(COPY_FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/quorvex.ini.sample" "${ini}")
    endif()
  ]] COMPONENT settings)
  # The manual page under the install folder (`man -l` reads it there, or
  # MANPATH=<folder>/share/man); the package puts its own copy where man
  # finds it.
  install(FILES docs/quorvex.8 DESTINATION share/man/man8 COMPONENT manual)

  # What Debian's policy asks of the package alone: the copyright file, the
  # changelog and the manual page, compressed and without time stamps, in
  # /usr/share. Left out of a plain `cmake --install`.
  set(debian_docs ${CMAKE_CURRENT_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${debian_docs})
  foreach(source config/debian/changelog docs/quorvex.8)
    get_filename_component(name ${source} NAME)
    execute_process(COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} OUTPUT_FILE ${debian_docs}/${name}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  endforeach()
  install(FILES config/debian/copyright ${debian_docs}/changelog.gz DESTINATION /usr/share/doc/quorvex
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${debian_docs}/quorvex.8.gz DESTINATION /usr/share/man/man8 COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};relay;/"
                                   "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/quorvex)
  set(CPACK_DEBIAN_PACKAGE_NAME quorvex)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/config/debian/postinst
                                         ${CMAKE_CURRENT_SOURCE_DIR}/config/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VENDOR "Quorvex")
set(CPACK_PACKAGE_CONTACT "Quorvex Maintainers <maintainers@quorvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP port relay with an admission list and a session limit")
set(CPACK_PACKAGE_DESCRIPTION "\
Listens on one TCP port, admits listed client addresses while fewer
sessions are live than a limit, connects each to the first reachable
backend of an ordered list and copies bytes both ways, unchanged.
Installs under /opt/quorvex and starts nothing: /opt/quorvex/quorvex
/CHECK checks the settings, /opt/quorvex/quorvex /INSTALL registers the
systemd unit. Removing the package removes that unit.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
include(CPack)
