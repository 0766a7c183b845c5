# Run by `cmake --install` before the pkg-config file is copied: fills in the prefix of this
# install and its library and header folders, each normalised and without a trailing slash.
cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH ZEPT_PC_LIBDIR_RELATIVE BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE libdir)
cmake_path(ABSOLUTE_PATH ZEPT_PC_INCLUDEDIR_RELATIVE BASE_DIRECTORY "${prefix}" NORMALIZE OUTPUT_VARIABLE includedir)
foreach(path prefix libdir includedir)
  string(REGEX REPLACE "(.)/+$" "\\1" ${path} "${${path}}")
endforeach()
set(ZEPT_INSTALL_PREFIX "${prefix}")
set(ZEPT_INSTALL_LIBDIR "${libdir}")
set(ZEPT_INSTALL_INCLUDEDIR "${includedir}")
configure_file("${ZEPT_PC_FILE}.in" "${ZEPT_PC_FILE}" @ONLY)
