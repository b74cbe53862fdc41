# What `cmake --install` and the Debian package carry: the executable, its private libraries
# (the speech core and ONNX Runtime) and web-process extension under lib/quillet, the desktop
# entry named for the application id, the icons, the AppStream metainfo, and the help folder
# and speech models a build names. The executable finds all of it from its own location.
include(GNUInstallDirs)

if(NOT TARGET quillet)
  return()
endif()

# lib/quillet, not the multiarch library folder: the executable looks for <prefix>/lib/quillet.
# The shared libraries sit one folder deeper, in lib/quillet/lib: found by the run path
# alone, and the package needs no ldconfig call (which CPack adds for libraries directly in a
# folder of lib/) and so runs no script at install time.
set(QUILLET_INSTALL_PRIVATE_DIR lib/quillet)
set(QUILLET_INSTALL_LIBRARY_DIR ${QUILLET_INSTALL_PRIVATE_DIR}/lib)
set(QUILLET_INSTALL_SHARED_DIR ${CMAKE_INSTALL_DATADIR}/quillet)
set(resources ${PROJECT_SOURCE_DIR}/Quillet/resources)

# Each binary is installed with a record of the third-party components it carries, which the
# copyright file must name (QuilletThirdParty.cmake).
include(QuilletThirdParty)
set_target_properties(quillet PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUILLET_INSTALL_LIBRARY_DIR}")
quillet_ship_target(quillet ${CMAKE_INSTALL_BINDIR})
if(TARGET larkspur)
  set_target_properties(larkspur PROPERTIES INSTALL_RPATH "$ORIGIN")
  quillet_ship_target(larkspur ${QUILLET_INSTALL_LIBRARY_DIR})
endif()
# The file is libonnxruntime.so; the libraries that use it ask for its SONAME.
quillet_ship_imported_library(onnxruntime::onnxruntime ${QUILLET_INSTALL_LIBRARY_DIR} RENAME libonnxruntime.so.1)
foreach(extension quillet-web-extension quillet-script-dialog-guard)
  quillet_ship_target(${extension} ${QUILLET_INSTALL_PRIVATE_DIR}/web-extensions)
endforeach()

# The tray icons (an icon theme folder of the application's own).
install(DIRECTORY ${resources}/icons/ DESTINATION ${QUILLET_INSTALL_SHARED_DIR}/icons)
# The application icon in the hicolor theme.
install(FILES ${resources}/app-icon/com.quillet.desktop.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${resources}/app-icon/${size}x${size}/com.quillet.desktop.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${resources}/com.quillet.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${resources}/com.quillet.desktop.metainfo.xml
               ${CMAKE_BINARY_DIR}/metainfo/com.quillet.desktop.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/metainfo/com.quillet.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The help folder (topics.json and the videos) and the speech models a build ships.
if(QUILLET_HELP_DIR)
  install(DIRECTORY ${QUILLET_HELP_DIR}/ DESTINATION ${QUILLET_INSTALL_SHARED_DIR}/help)
endif()
set(QUILLET_BUNDLED_MODELS_DIR "" CACHE PATH
    "Folder of speech model sets (one folder per set) shipped with the application; empty: none")
if(QUILLET_BUNDLED_MODELS_DIR)
  install(DIRECTORY ${QUILLET_BUNDLED_MODELS_DIR}/ DESTINATION ${QUILLET_INSTALL_SHARED_DIR}/SpeechModels/larkspur)
endif()

# What Debian expects beside the files: the copyright file, the changelog and the manual page
# (made by the install step, QuilletDebianDocs.cmake, from the resources in debian/ and the
# licence texts beside ONNX Runtime), and the one accepted finding of Debian's checker.
set(QUILLET_DEBIAN_RESOURCES ${resources}/debian)
set(QUILLET_DEBIAN_DOCS_DIR ${CMAKE_BINARY_DIR}/debian-docs)
# The Debian revision comes from the changelog's latest entry, "quillet (<version>-<revision>)";
# the install step checks that <version> is this project's.
file(STRINGS ${QUILLET_DEBIAN_RESOURCES}/changelog latest_entry LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLET_DEBIAN_RESOURCES}/changelog)
if(NOT latest_entry MATCHES "^quillet \\([^)]+-([^)-]+)\\)")
  message(FATAL_ERROR "${QUILLET_DEBIAN_RESOURCES}/changelog: the latest entry names no Debian revision: ${latest_entry}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set(inputs "")
foreach(name QUILLET_DEBIAN_RESOURCES QUILLET_DEBIAN_DOCS_DIR ONNXRUNTIME_ROOT QUILLET_SUPPORT_EMAIL
        QUILLET_BUNDLED_MODELS_DIR)
  string(APPEND inputs "set(${name} [==[${${name}}]==])\n")
endforeach()
string(APPEND inputs "set(QUILLET_MANUAL_PAGE [==[${resources}/quillet.1]==])\n"
       "set(QUILLET_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})\n"
       "set(ORT_VERSION ${QUILLET_ORT_VERSION})\n")
file(WRITE ${QUILLET_DEBIAN_DOCS_DIR}/inputs.cmake "${inputs}")
install(CODE "include([==[${QUILLET_DEBIAN_DOCS_DIR}/inputs.cmake]==])
include([==[${CMAKE_CURRENT_LIST_DIR}/QuilletDebianDocs.cmake]==])")
quillet_write_shipped_components(${QUILLET_DEBIAN_DOCS_DIR}/third-party-components.txt)
install(FILES ${QUILLET_DEBIAN_DOCS_DIR}/copyright ${QUILLET_DEBIAN_DOCS_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillet)
install(FILES ${QUILLET_DEBIAN_DOCS_DIR}/quillet.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUILLET_DEBIAN_RESOURCES}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quillet)

# The Debian package: `cpack -G DEB` in the build folder. Its dependencies come from
# dpkg-shlibdeps; the private libraries above are found in the package itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VENDOR Quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillet <${QUILLET_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting notes with a live transcript made on this computer")
# Debian's checker wants the description's lines within 80 columns.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Hosts the Quillet notes application in its own window, notices calls,\n"
       "records the other participants from the sound server and transcribes\n"
       "meetings on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's binaries carry no symbol tables or debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/core;${ONNXRUNTIME_ROOT}/lib")
# Capture needs a sound server and the kept sign-in a keyring; Quillet runs without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, gnome-keyring")
include(CPack)

# The desktop entry and the metainfo pass the desktop's own checkers.
add_test(NAME desktop-entry-validates COMMAND desktop-file-validate ${resources}/com.quillet.desktop.desktop)
add_test(NAME metainfo-validates
         COMMAND appstreamcli validate --no-net ${CMAKE_BINARY_DIR}/metainfo/com.quillet.desktop.metainfo.xml)
