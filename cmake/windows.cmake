# The Windows build (cmake --preset windows, with cmake/mingw-w64-x86_64.cmake):
# the module, the Windows host (host/windows/ beside the portable part of
# host/native/), panelauth.exe with call and doctor, and the tests that run
# under Wine. The web front, the sandbox cloud, Redis and the Python extension
# are not part of it.

# What the module needs, without anything of the build machine's /usr/include
# on the cross compiler's path: the header-only libraries through a folder
# that holds only them, simdjson built by the cross compiler from Debian's
# source package, and PCRE2's word characters as a table made from the build
# machine's PCRE2.
macro(vardo_windows_dependencies)
  set(_vardo_headers ${PROJECT_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${_vardo_headers})
  foreach(_entry "nlohmann;nlohmann/json.hpp" "CLI;CLI/CLI.hpp")
    list(GET _entry 0 _dir)
    list(GET _entry 1 _probe)
    find_path(_vardo_root_${_dir} ${_probe} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(CREATE_LINK ${_vardo_root_${_dir}}/${_dir} ${_vardo_headers}/${_dir} SYMBOLIC)
  endforeach()
  # Imported targets: their folder is a system include (-isystem).
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_vardo_headers})
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_vardo_headers})

  # simdjson: the amalgamation of Debian's source package, the version of the
  # build machine's libsimdjson-dev (scripts/windows-simdjson.sh unpacks it),
  # with the same choice of kernels at run time as on Linux. OFF: every text
  # takes the exact decoder (the figure before simdjson, bench/windows/).
  option(VARDO_WINDOWS_SIMDJSON "Decode through simdjson on Windows" ON)
  if(VARDO_WINDOWS_SIMDJSON)
    set(VARDO_SIMDJSON_SOURCE /usr/local/src/simdjson CACHE PATH "simdjson's source (Debian's source package)")
    if(NOT EXISTS ${VARDO_SIMDJSON_SOURCE}/singleheader/simdjson.cpp)
      message(FATAL_ERROR "simdjson's source is not at ${VARDO_SIMDJSON_SOURCE}: "
                          "run scripts/windows-simdjson.sh as root (scripts/windows-test.sh does)")
    endif()
    add_library(vardo_simdjson STATIC ${VARDO_SIMDJSON_SOURCE}/singleheader/simdjson.cpp)
    target_include_directories(vardo_simdjson SYSTEM PUBLIC ${VARDO_SIMDJSON_SOURCE}/singleheader)
    # Its code, not ours: no warnings as errors.
    set_target_properties(vardo_simdjson PROPERTIES COMPILE_OPTIONS "-w")
    add_library(simdjson::simdjson ALIAS vardo_simdjson)
  endif()

  # The word table, by a program built and run on the build machine now (a
  # cross build has no host targets of its own).
  find_program(VARDO_HOST_CXX NAMES c++ g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(VARDO_WORD_RANGES ${PROJECT_BINARY_DIR}/generated/word_ranges.inc)
  set(_vardo_generator ${PROJECT_BINARY_DIR}/build-machine/word_table)
  set(_vardo_generator_source ${PROJECT_SOURCE_DIR}/codec/generate/word_table.cpp)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/build-machine ${PROJECT_BINARY_DIR}/generated)
  execute_process(
    COMMAND ${VARDO_HOST_CXX} -std=c++20 -O1 -I${PROJECT_SOURCE_DIR} ${_vardo_generator_source} -lpcre2-8 -o
            ${_vardo_generator} RESULT_VARIABLE _vardo_rc ERROR_VARIABLE _vardo_err)
  if(NOT _vardo_rc EQUAL 0)
    message(FATAL_ERROR "the word table generator does not build (libpcre2-dev is needed): ${_vardo_err}")
  endif()
  execute_process(COMMAND ${_vardo_generator} ${VARDO_WORD_RANGES} RESULT_VARIABLE _vardo_rc)
  if(NOT _vardo_rc EQUAL 0)
    message(FATAL_ERROR "the word table generator failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vardo_generator_source}
                                                                 ${PROJECT_SOURCE_DIR}/codec/utf8.hpp)
endmacro()

macro(vardo_windows_build)
  # The JSON path at the optimisation of the Linux release build: the
  # decoder's builder and simdjson's kernels are what every answer and every
  # cache read go through (the rest stays at the preset's level).
  target_compile_options(vardo_codec PRIVATE -O2)
  if(TARGET vardo_simdjson)
    set_target_properties(vardo_simdjson PROPERTIES COMPILE_OPTIONS "-w;-O2")
  endif()

  # Windows 10 API, UTF-16 entry points, no min/max macros.
  set(_vardo_win_defs WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)

  # The host: the portable part of host/native/ and host/windows/.
  set(_vardo_portable settings.cpp memory_store.cpp native_public.cpp native_host.cpp http_common.cpp
                      proxy_env.cpp random.cpp files_common.cpp)
  list(TRANSFORM _vardo_portable PREPEND ${PROJECT_SOURCE_DIR}/host/native/)
  file(GLOB _vardo_windows_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/windows/*.cpp)
  add_library(vardo_native STATIC ${_vardo_portable} ${_vardo_windows_sources})
  target_compile_definitions(vardo_native PUBLIC ${_vardo_win_defs})
  target_link_libraries(vardo_native PUBLIC vardo_host_api vardo_module winhttp crypt32 bcrypt ws2_32 shell32)

  # The command's pieces that Windows has.
  add_library(
    vardo_app STATIC
    app/call.cpp app/watched_call.cpp app/cli_docs.cpp app/host_flags.cpp app/redact.cpp app/messages.cpp
    app/terminal_text.cpp app/doctor.cpp app/doctor_tls.cpp app/doctor_net.cpp app/windows/doctor_net.cpp app/demo.cpp
    app/demo_terminal.cpp)
  target_link_libraries(vardo_app PUBLIC vardo_module vardo_native PRIVATE CLI11::CLI11)

  add_executable(panelauth app/main.cpp)
  target_link_libraries(panelauth PRIVATE vardo_app CLI11::CLI11)
  target_compile_definitions(panelauth PRIVATE VARDO_VERSION="${PROJECT_VERSION}")

  # The catalogue figures, timed by the program itself, run under Wine by
  # bench/windows/run.sh (also in a tree without simdjson, for the figure
  # before the fast road).
  add_executable(windows_catalogue_bench bench/windows/catalogue_bench.cpp)
  target_link_libraries(windows_catalogue_bench PRIVATE vardo_module vardo_native)

  if(VARDO_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
  endif()
endmacro()
