# Read by cpack before it makes the Debian package. Depends comes from
# cpack's own dpkg-shlibdeps run over every program the package holds, to
# which this adds libgpod's and GdkPixbuf's packages (from dpkg-shlibdeps
# on the build linked with them, less what the tool's binary needs
# already); Recommends from dpkg-shlibdeps on the build linked with
# FFmpeg's libraries, less what those two need already.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT MEDIADROP_CONVERT_LIBRARIES)
  return()
endif()
if(NOT MEDIADROP_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "The Debian package's dependencies are computed by dpkg-shlibdeps: "
                      "apt-get install dpkg-dev")
endif()
# dpkg-shlibdeps reads debian/control from where it runs; an empty one does
file(REMOVE_RECURSE "${MEDIADROP_SHLIBDEPS_FOLDER}")
file(MAKE_DIRECTORY "${MEDIADROP_SHLIBDEPS_FOLDER}/debian")
file(TOUCH "${MEDIADROP_SHLIBDEPS_FOLDER}/debian/control")
# A field keeps only what no stronger one holds: the binary's own (Pre-Depends
# here, read by nobody) stay cpack's, what is left of libgpod's is added.
execute_process(
  COMMAND "${MEDIADROP_DPKG_SHLIBDEPS}" -O -dPre-Depends "-e${MEDIADROP_PACKAGE_BINARY}"
          -dDepends "-e${MEDIADROP_IPOD_LIBRARIES}" -dRecommends "-e${MEDIADROP_CONVERT_LIBRARIES}"
  WORKING_DIRECTORY "${MEDIADROP_SHLIBDEPS_FOLDER}"
  OUTPUT_VARIABLE mediadrop_shlibs ERROR_VARIABLE mediadrop_shlibs_error
  RESULT_VARIABLE mediadrop_shlibs_status)
if(NOT mediadrop_shlibs_status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${mediadrop_shlibs_error}")
endif()
if(NOT mediadrop_shlibs MATCHES "shlibs:Depends=([^\n]*libgpod[^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps named no libgpod: ${mediadrop_shlibs}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "Depends, beside the programs': ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
if(NOT mediadrop_shlibs MATCHES "shlibs:Recommends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps named none of FFmpeg's libraries: ${mediadrop_shlibs}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CMAKE_MATCH_1}")
message(STATUS "Recommends: ${CPACK_DEBIAN_PACKAGE_RECOMMENDS}")
