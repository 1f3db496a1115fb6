# The administrator's side: the command, its manual page and completions, the
# systemd unit for `serve` and its settings file, as a .deb (CPack); and the
# native host as the optional `native` component of the CMake package.
include(GNUInstallDirs)

# -- the native host for panels that link it (find_package COMPONENTS native)
# panelauth::native is the host of this platform (hosts/posix/ with the
# portable hosts/common/ in it); panelauth::redis the Redis stores.
set_target_properties(vardo_native PROPERTIES EXPORT_NAME native)
set_target_properties(vardo_host_posix PROPERTIES EXPORT_NAME host_posix)
set_target_properties(vardo_redis PROPERTIES EXPORT_NAME redis)
install(TARGETS vardo_native vardo_host_posix vardo_redis EXPORT panelauth-native
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT native)
foreach(_vardo_folder common posix redis)
  file(GLOB _vardo_native_headers ${PROJECT_SOURCE_DIR}/hosts/${_vardo_folder}/*.hpp)
  install(FILES ${_vardo_native_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/panelauth/hosts/${_vardo_folder}
          COMPONENT native)
endforeach()
install(EXPORT panelauth-native NAMESPACE panelauth:: FILE panelauth-native-targets.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/panelauth COMPONENT native)

if(NOT TARGET panelauth)
  return()
endif()

# -- the command
install(TARGETS panelauth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)

set(_vardo_extras ${PROJECT_BINARY_DIR}/packaging/extras)
add_custom_target(panelauth_extras ALL
  COMMAND ${CMAKE_COMMAND} -DBIN=$<TARGET_FILE:panelauth> -DOUT=${_vardo_extras} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/extras.cmake
  DEPENDS panelauth ${CMAKE_CURRENT_LIST_DIR}/extras.cmake
  COMMENT "Asking panelauth for its completions and manual page"
  VERBATIM)
# Only what the command gave: a package without a page has no empty folder for one.
install(CODE "
  foreach(pair \"panelauth.1.gz;${CMAKE_INSTALL_MANDIR}/man1;panelauth.1.gz\"
               \"panelauth.bash;${CMAKE_INSTALL_DATADIR}/bash-completion/completions;panelauth\"
               \"panelauth.zsh;${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions;_panelauth\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(GET pair 2 as)
    if(EXISTS \"${_vardo_extras}/\${from}\")
      file(INSTALL \"${_vardo_extras}/\${from}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${to}\"
           RENAME \"\${as}\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()" COMPONENT app)

# The unit goes where systemd looks for the vendor's units, whatever the prefix.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/panelauth-serve.service DESTINATION lib/systemd/system COMPONENT app)
# /etc/default/panelauth under the prefix /usr (the package's, whatever prefix
# the build was configured with), PREFIX/etc/default elsewhere. Readable by
# root alone: it is where the Redis password goes, and systemd reads it as root.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_vardo_etc /etc)
  else()
    set(_vardo_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL \"${CMAKE_CURRENT_LIST_DIR}/default-panelauth\" DESTINATION \"\${_vardo_etc}/default\"
       RENAME panelauth FILE_PERMISSIONS OWNER_READ OWNER_WRITE)" COMPONENT app)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/panelauth COMPONENT app)

# -- the .deb: `cpack -G DEB` in a release build (scripts/package-test.sh)
set(CPACK_PACKAGE_NAME panelauth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The panelauth developers")
set(CPACK_PACKAGE_CONTACT "The panelauth developers <panelauth@vardo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vardo panel plugin store client (command, store page, sandbox cloud)")
set(CPACK_PACKAGE_DESCRIPTION
    "The Vardo panel's commerce client: browse the plugin store, buy, pay by QR code, manage coupons\nand the edition licence, from the command line or the store page served by `panelauth serve`.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# The administrator's package: the command and its files, not the library.
set(CPACK_COMPONENTS_ALL app)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vardo.example")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time (hosts/posix/curl_library.hpp), so the
# dependency scan does not see it: named here, by the library it loads.
if(VARDO_CURL_SONAME STREQUAL "libcurl-gnutls.so.4")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl3-gnutls (>= 7.88)")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles
                                       ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
                                       ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A parent project that adds this one keeps its own packaging.
if(PROJECT_IS_TOP_LEVEL)
  include(CPack)
endif()
