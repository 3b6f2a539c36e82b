# SPDX-License-Identifier: MIT
# Run by `cmake --install` after the page: makes geo_www_dir/cgi-bin a relative symbolic link
# to geo_cgi_dir (relative ones under CMAKE_INSTALL_PREFIX), so that a server which runs only
# DOCUMENT_ROOT/cgi-bin/ (busybox httpd) finds both programs from the page's folder. A link
# left by an earlier install is replaced; a real cgi-bin there is left alone.
foreach(name geo_cgi_dir geo_www_dir)
  if(NOT IS_ABSOLUTE "${${name}}")
    set(${name} "${CMAKE_INSTALL_PREFIX}/${${name}}")
  endif()
endforeach()
file(RELATIVE_PATH target "${geo_www_dir}" "${geo_cgi_dir}")
set(link "$ENV{DESTDIR}${geo_www_dir}/cgi-bin")
if(target STREQUAL "cgi-bin")
  # The programs themselves are there.
elseif(IS_SYMLINK "${link}" OR NOT EXISTS "${link}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${geo_www_dir}/cgi-bin")
  message(STATUS "Installing: ${link} -> ${target}")
else()
  message(WARNING "${link} is not a symbolic link: left as it is, not linked to ${geo_cgi_dir}")
endif()
