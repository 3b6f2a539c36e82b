# SPDX-License-Identifier: MIT
# Run by `cmake --install` before anything is installed: makes each directory of geo_dirs
# (relative ones under CMAKE_INSTALL_PREFIX, all under DESTDIR) that does not exist yet, with
# mode 0755. CMake's own directories take the installer's umask, which a umask of 077 would
# turn into directories that neither the web server nor the bus can read. Directories that
# exist are left as they are.
foreach(dir IN LISTS geo_dirs)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(missing "")
  set(path "$ENV{DESTDIR}${dir}")
  while(NOT IS_DIRECTORY "${path}")
    list(PREPEND missing "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
  foreach(path IN LISTS missing)
    file(MAKE_DIRECTORY "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endforeach()
endforeach()
