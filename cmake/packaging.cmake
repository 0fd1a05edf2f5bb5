# Installation layout and the Debian package (`cpack -G DEB` in the build
# folder gives vantu_<version>_amd64.deb): the three programs in /usr/bin,
# the shard runner in /usr/lib/vantu, the manual page vantu(1) (vantu-shard(1)
# and vantu-verify(1) point at it), bash completion, and the copyright file and changelog that
# Debian policy asks of every package (lintian-clean: scripts/package_test.sh).

find_program(GZIP gzip REQUIRED)
set(MAN_OUT ${CMAKE_BINARY_DIR}/man)
# -n keeps the timestamp out, so the same page gives the same bytes.
add_custom_command(
  OUTPUT ${MAN_OUT}/vantu.1.gz ${MAN_OUT}/vantu-shard.1.gz ${MAN_OUT}/vantu-verify.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MAN_OUT}
  COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/vantu.1 > ${MAN_OUT}/vantu.1.gz
  COMMAND echo ".so man1/vantu.1" | ${GZIP} -9n -c > ${MAN_OUT}/vantu-shard.1.gz
  COMMAND echo ".so man1/vantu.1" | ${GZIP} -9n -c > ${MAN_OUT}/vantu-verify.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/vantu.1
  COMMENT "Compressing the manual page")
add_custom_command(
  OUTPUT ${MAN_OUT}/changelog.gz
  COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${MAN_OUT}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(vantu_man ALL DEPENDS ${MAN_OUT}/vantu.1.gz ${MAN_OUT}/vantu-shard.1.gz ${MAN_OUT}/vantu-verify.1.gz
                  ${MAN_OUT}/changelog.gz)

install(TARGETS vantu vantu-shard vantu-verify RUNTIME DESTINATION bin)
install(FILES ${MAN_OUT}/vantu.1.gz ${MAN_OUT}/vantu-shard.1.gz ${MAN_OUT}/vantu-verify.1.gz
        DESTINATION share/man/man1)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/deploy/run-shard.sh DESTINATION lib/vantu RENAME run-shard)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${MAN_OUT}/changelog.gz DESTINATION share/doc/vantu)
# bash-completion loads a command's completion from a file named after it.
foreach(command vantu vantu-shard vantu-verify)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/vantu
          DESTINATION share/bash-completion/completions RENAME ${command})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantu)
set(CPACK_PACKAGE_VENDOR vantu)
set(VANTU_MAINTAINER "vantu maintainers <maintainers@users.noreply.c-seed-1d982655.example>" CACHE STRING
    "The Maintainer of the Debian package (name <address>); the same as in packaging/changelog")
set(CPACK_PACKAGE_CONTACT "${VANTU_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "migrates the objects of a bucket into a NUV object store bucket")
# One text (a list of several would be joined with ";"), which CPack puts
# under the summary line, indented.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "vantu copies the objects of one bucket of an S3-protocol or UVS source into\n"
    "a NUV bucket with their metadata, tags, ACLs and storage classes;\n"
    "vantu-shard splits a migration into shards for several machines and merges\n"
    "their results; vantu-verify checks the destination against the source.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db, bash-completion")
set(CPACK_STRIP_FILES ON)
include(CPack)
