# The installed tree as a Debian package (cmake/InstallLayout.cmake says what goes where):
#   cpack -G DEB --config <build>/CPackConfig.cmake
# The package holds what the build made: a sanitizer build (the default, PLATFORM_SANITIZE) makes
# a package whose boardsim and host images run under ASan and UBSan; configure with
# -DPLATFORM_RELEASE=ON for an optimised one without them.
set(PLATFORM_PACKAGE_CONTACT "Notebook platform firmware maintainers" CACHE STRING
    "Maintainer named in the Debian package (Name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PLATFORM_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PLATFORM_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Notebook platform firmware modules and the boardsim board simulator")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The platform's seven UEFI/PI firmware modules (x64 and IA32 PE images with their debug "
    "companions, and the firmware volume), their host images, boardsim, which runs the modules on "
    "a simulated board and prints what each did, and fwpack, the packaging tool.")
if(PLATFORM_SANITIZE)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
         " This build runs its host side under AddressSanitizer and UBSan.")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries boardsim and fwpack link (Unicorn, Capstone, fmt, LLVM 14, the C++
# runtime), as dpkg-shlibdeps finds them; named by hand where it is missing.
find_program(PLATFORM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PLATFORM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libunicorn2, libcapstone4, libfmt9, libllvm14")
endif()

include(CPack)
