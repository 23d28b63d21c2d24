# The Debian package: install rules for the desktop program and its desktop files, and CPack's DEB
# generator. scripts/package builds the targets `morvid` and `morvid_package_assets` and runs cpack.
#
# Layout of the package (prefix /usr):
#   lib/morvid/morvid                      the program
#   bin/morvid                             the launcher: the program, or the user's newer update
#   share/applications/com.morvid.clinic.desktop, share/metainfo/com.morvid.clinic.metainfo.xml
#   share/icons/hicolor/<n>x<n>/apps/com.morvid.clinic.png
#   share/man/man1/morvid.1.gz, share/doc/morvid/{copyright,changelog.gz}
# Nothing of the package lives in a user's folder, and nothing the program writes lives in the
# package's: removing it leaves the clinic's data folder as it is.

set(morvid_packaging_dir ${PROJECT_SOURCE_DIR}/native/packaging)

# The program's identity (its version, name, description and authors) is read where the program
# reads it, the compiled-in configuration, so that the package cannot name another version.
file(READ ${PROJECT_SOURCE_DIR}/native/config/app_config.h morvid_app_config)
foreach(field version package_name description authors identifier)
  if(NOT morvid_app_config MATCHES "std::string ${field} = \"([^\"]*)\";")
    message(FATAL_ERROR "native/config/app_config.h: no ${field} in Identity")
  endif()
  set(morvid_app_${field} "${CMAKE_MATCH_1}")
endforeach()
if(NOT morvid_app_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "native/config/app_config.h: the version ${morvid_app_version} is not major.minor.patch")
endif()
if(NOT morvid_app_version STREQUAL PROJECT_VERSION)
  message(WARNING "The program's version (${morvid_app_version}, native/config/app_config.h) differs from the "
                  "CMake project's (${PROJECT_VERSION}); the package takes the program's.")
endif()

# Where the package puts the program and its launcher. The program is told both, so that a login
# entry made by an installed program starts the launcher (shell/plugins/autostart_plugin.h).
set(MORVID_PACKAGE_PREFIX "/usr" CACHE PATH "Installation prefix of the Debian package")
set(morvid_program_dir "lib/${morvid_app_package_name}")
set(morvid_packaged_program "${MORVID_PACKAGE_PREFIX}/${morvid_program_dir}/${morvid_app_package_name}")
set(morvid_packaged_launcher "${MORVID_PACKAGE_PREFIX}/bin/${morvid_app_package_name}")
if(TARGET morvid_shell_plugins)
  target_compile_definitions(morvid_shell_plugins PRIVATE
    MORVID_PACKAGED_PROGRAM="${morvid_packaged_program}" MORVID_PACKAGED_LAUNCHER="${morvid_packaged_launcher}")
endif()

# The launcher's rule can be tested without installing anything (native/tests/package).
add_test(NAME package_launcher
  COMMAND sh ${PROJECT_SOURCE_DIR}/native/tests/package/launcher_test.sh ${morvid_packaging_dir}/morvid-launcher.in)
set_tests_properties(package_launcher PROPERTIES TIMEOUT 60)

if(NOT TARGET morvid)
  return()
endif()

# The release date: SOURCE_DATE_EPOCH (scripts/package sets it to the commit's time), which
# string(TIMESTAMP) takes in place of now when it is set.
string(TIMESTAMP morvid_release_date "%Y-%m-%d" UTC)
string(TIMESTAMP morvid_release_year "%Y" UTC)
string(TIMESTAMP morvid_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(MORVID_PACKAGE_MAINTAINER "${morvid_app_authors} <packages@morvid.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

# The templates' placeholders (unset again below).
set(morvid_assets_dir ${CMAKE_BINARY_DIR}/package-assets)
set(VERSION "${morvid_app_version}")
set(PROGRAM "${morvid_packaged_program}")
set(PROGRAM_NAME "${morvid_app_package_name}")
set(PACKAGE_NAME "${morvid_app_package_name}")
set(AUTHORS "${morvid_app_authors}")
set(MAINTAINER "${MORVID_PACKAGE_MAINTAINER}")
set(RELEASE_DATE "${morvid_release_date}")
set(RELEASE_YEAR "${morvid_release_year}")
set(CHANGELOG_DATE "${morvid_changelog_date}")
configure_file(${morvid_packaging_dir}/morvid-launcher.in ${morvid_assets_dir}/launcher @ONLY)
configure_file(${morvid_packaging_dir}/com.morvid.clinic.metainfo.xml.in
               ${morvid_assets_dir}/${morvid_app_identifier}.metainfo.xml @ONLY)
configure_file(${morvid_packaging_dir}/morvid.1.in ${morvid_assets_dir}/morvid.1 @ONLY)
configure_file(${morvid_packaging_dir}/changelog.in ${morvid_assets_dir}/changelog @ONLY)
configure_file(${morvid_packaging_dir}/copyright.in ${morvid_assets_dir}/copyright @ONLY)
unset(VERSION)
unset(PROGRAM)
unset(PROGRAM_NAME)
unset(PACKAGE_NAME)
unset(AUTHORS)
unset(MAINTAINER)
unset(RELEASE_DATE)
unset(RELEASE_YEAR)
unset(CHANGELOG_DATE)

# Built only for the package (not part of `all`): icons drawn at each size, compressed pages.
add_custom_command(
  OUTPUT ${morvid_assets_dir}/hicolor.stamp
  COMMAND /usr/bin/python3 ${morvid_packaging_dir}/hicolor_icons.py ${morvid_assets_dir}/hicolor ${morvid_app_identifier}
  COMMAND ${CMAKE_COMMAND} -E touch ${morvid_assets_dir}/hicolor.stamp
  DEPENDS ${morvid_packaging_dir}/hicolor_icons.py ${PROJECT_SOURCE_DIR}/native/config/icons/make_icons.py
  COMMENT "Drawing the menu icons"
  VERBATIM)
foreach(page morvid.1 changelog)
  add_custom_command(
    OUTPUT ${morvid_assets_dir}/${page}.gz
    COMMAND gzip -9nf -k ${morvid_assets_dir}/${page}
    DEPENDS ${morvid_assets_dir}/${page}
    VERBATIM)
endforeach()
add_custom_target(morvid_package_assets
  DEPENDS ${morvid_assets_dir}/hicolor.stamp ${morvid_assets_dir}/morvid.1.gz ${morvid_assets_dir}/changelog.gz)

# `cpack` installs what is built; it does not build the whole tree (the tests) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS morvid RUNTIME DESTINATION ${morvid_program_dir})
install(PROGRAMS ${morvid_assets_dir}/launcher DESTINATION bin RENAME ${morvid_app_package_name})
install(FILES ${morvid_packaging_dir}/${morvid_app_identifier}.desktop DESTINATION share/applications)
install(FILES ${morvid_assets_dir}/${morvid_app_identifier}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY ${morvid_assets_dir}/hicolor DESTINATION share/icons)
install(FILES ${morvid_assets_dir}/morvid.1.gz DESTINATION share/man/man1)
install(FILES ${morvid_assets_dir}/copyright ${morvid_assets_dir}/changelog.gz
        DESTINATION share/doc/${morvid_app_package_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${morvid_app_package_name}")
set(CPACK_PACKAGE_VERSION "${morvid_app_version}")
set(CPACK_PACKAGE_VENDOR "${morvid_app_authors}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${morvid_app_description}")
# The long description, in lines of Debian's width (CPack indents them, a blank line is " .").
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Morvid keeps a small clinic's records on its own computers: patients, visits,"
  "appointments and the walk-in queue, doctors and schedules, staff with roles"
  "and PINs. The interface is Arabic-first and right-to-left, with English second."
  ""
  "Each computer holds the clinic's data in an encrypted local database and needs"
  "no internet connection for daily work; the computers of one clinic keep in"
  "step over the local network, through one of them acting as sync hub.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${MORVID_PACKAGE_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVID_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The libraries the program is linked with, as dpkg-shlibdeps finds them; nothing typed in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
