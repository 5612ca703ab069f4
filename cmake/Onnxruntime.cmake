# onnxruntime is not packaged for Debian: scripts/setup installs Microsoft's build under /usr/local.
# Provides the imported target onnxruntime::onnxruntime; its headers are SYSTEM so that our
# warnings stay about our own code.
include_guard(GLOBAL)

find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime
    HINTS /usr/local/lib
    DOC "onnxruntime shared library (libonnxruntime.so)")
find_path(ONNXRUNTIME_INCLUDE_DIR NAMES onnxruntime_cxx_api.h
    HINTS /usr/local/include/onnxruntime
    PATH_SUFFIXES onnxruntime
    DOC "directory of onnxruntime_c_api.h and onnxruntime_cxx_api.h")

if(NOT ONNXRUNTIME_LIBRARY OR NOT ONNXRUNTIME_INCLUDE_DIR)
    message(FATAL_ERROR
        "onnxruntime not found (library: ${ONNXRUNTIME_LIBRARY}, headers: ${ONNXRUNTIME_INCLUDE_DIR}); "
        "run scripts/setup, which installs it to /usr/local/lib and /usr/local/include/onnxruntime")
endif()

if(NOT TARGET onnxruntime::onnxruntime)
    add_library(onnxruntime::onnxruntime SHARED IMPORTED)
    set_target_properties(onnxruntime::onnxruntime PROPERTIES
        IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
endif()
