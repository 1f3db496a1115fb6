# The module as a library for a panel that brings its own host:
#   headers      <prefix>/include/panelauth/{class,api,codec}/  (they include
#                one another as "codec/json.hpp", so that folder is the include path)
#   libraries    libpanelauth.so.<version> (module and codec in one), and the
#                static libvardo_module.a + libvardo_api.a + libvardo_codec.a
#   CMake        find_package(panelauth CONFIG): panelauth::module (shared),
#                panelauth::module_static, panelauth::codec, panelauth::api;
#                COMPONENTS native for the native host where it was built
#   pkg-config   panelauth.pc (the shared library)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VARDO_INCLUDE_SUBDIR panelauth)
set(VARDO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/panelauth)
set(VARDO_LICENSE "MIT")

# One shared library from the objects the static ones are made of (they are
# position-independent already), so nothing is compiled twice.
add_library(vardo_module_shared SHARED $<TARGET_OBJECTS:vardo_module> $<TARGET_OBJECTS:vardo_api>
                                      $<TARGET_OBJECTS:vardo_codec>)
set_target_properties(vardo_module_shared PROPERTIES
  OUTPUT_NAME panelauth
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  EXPORT_NAME module)
target_include_directories(vardo_module_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_link_libraries(vardo_module_shared PUBLIC nlohmann_json::nlohmann_json simdjson::simdjson)

set(_vardo_includedir ${CMAKE_INSTALL_INCLUDEDIR}/${VARDO_INCLUDE_SUBDIR})
target_include_directories(vardo_codec INTERFACE $<INSTALL_INTERFACE:${_vardo_includedir}>)
target_include_directories(vardo_module_shared INTERFACE $<INSTALL_INTERFACE:${_vardo_includedir}>)
# The headers are C++20: whoever links the module compiles as C++20 at least.
target_compile_features(vardo_codec PUBLIC cxx_std_20)
target_compile_features(vardo_module_shared PUBLIC cxx_std_20)
set_target_properties(vardo_codec PROPERTIES EXPORT_NAME codec)
set_target_properties(vardo_api PROPERTIES EXPORT_NAME api)
set_target_properties(vardo_module PROPERTIES EXPORT_NAME module_static)

# The headers a host needs: the class, the host interfaces and the errors
# (api/), the codec they use. internal.hpp stays behind.
install(FILES ${PROJECT_SOURCE_DIR}/class/panelAuth.hpp DESTINATION ${_vardo_includedir}/class COMPONENT module)
file(GLOB _vardo_api_headers ${PROJECT_SOURCE_DIR}/api/*.hpp)
install(FILES ${_vardo_api_headers} DESTINATION ${_vardo_includedir}/api COMPONENT module)
file(GLOB _vardo_codec_headers ${PROJECT_SOURCE_DIR}/codec/*.hpp)
install(FILES ${_vardo_codec_headers} DESTINATION ${_vardo_includedir}/codec COMPONENT module)

install(TARGETS vardo_module_shared vardo_module vardo_api vardo_codec
        EXPORT panelauth-module
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module NAMELINK_COMPONENT module
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module)
install(EXPORT panelauth-module NAMESPACE panelauth:: FILE panelauth-module-targets.cmake
        DESTINATION ${VARDO_CMAKE_DIR} COMPONENT module)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/panelauthConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/panelauthConfig.cmake INSTALL_DESTINATION ${VARDO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/panelauthConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
# The version file carries the licence too, so a consumer's build can read it.
file(APPEND ${PROJECT_BINARY_DIR}/packaging/panelauthConfigVersion.cmake
     "\nset(panelauth_LICENSE \"${VARDO_LICENSE}\")\n")
install(FILES ${PROJECT_BINARY_DIR}/packaging/panelauthConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/panelauthConfigVersion.cmake
        DESTINATION ${VARDO_CMAKE_DIR} COMPONENT module)

# pkg-config: the shared library. The static archives are for CMake users.
# The prefix is found from the file's own place, so an installed tree may move.
file(RELATIVE_PATH VARDO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VARDO_PC_TO_PREFIX "${VARDO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/panelauth.pc.in ${PROJECT_BINARY_DIR}/packaging/panelauth.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/panelauth.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT module)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/panelauth COMPONENT module)
