# Looks for what the Python extension needs: the interpreter the host panel
# runs (Debian's /usr/bin/python3 unless Python_EXECUTABLE says otherwise; a
# pyenv build first on PATH has no matching development files), its headers,
# and pybind11. Sets VARDO_PYTHON_FOUND.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the extension is built for")
endif()
find_package(Python 3.8 QUIET COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
if(Python_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
endif()
if(Python_FOUND AND pybind11_FOUND)
  set(VARDO_PYTHON_FOUND ON)
else()
  set(VARDO_PYTHON_FOUND OFF)
endif()
