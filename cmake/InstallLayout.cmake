# Where `cmake --install` puts things, relative to the prefix (GNU layout):
#   bin/boardsim, bin/fwpack
#   <libdir>/platform-firmware/               the directory boardsim --images real reads:
#     X64/<Name>.efi, X64/<Name>.debug.efi      the shipped x64 images and their debug companions
#     IA32/<Name>.efi, IA32/<Name>.debug.efi    the PEI module and its companion
#     platform-modules.fv                       the firmware volume
#     host-images/<Name>.so                     the host images (boardsim's default back-end)
#   share/notebook-platform-firmware/default_board.json
#   share/doc/notebook-platform-firmware/       README.md and docs/
# boardsim looks for the image directories relative to its own file first, so an installed tree
# works wherever it is unpacked (tools/boardsim/install_paths.h).
include(GNUInstallDirs)

set(PLATFORM_PACKAGE_NAME notebook-platform-firmware)
set(PLATFORM_INSTALL_FIRMWARE_DIR "${CMAKE_INSTALL_LIBDIR}/platform-firmware")
set(PLATFORM_INSTALL_HOST_IMAGE_DIR "${PLATFORM_INSTALL_FIRMWARE_DIR}/host-images")
set(PLATFORM_INSTALL_DATA_DIR "${CMAKE_INSTALL_DATADIR}/${PLATFORM_PACKAGE_NAME}")
set(PLATFORM_INSTALL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PLATFORM_PACKAGE_NAME}")

# The two image directories as seen from the program's directory ("../lib/platform-firmware",
# or "../lib/x86_64-linux-gnu/platform-firmware" where the library directory is a multiarch one).
foreach(dir FIRMWARE_DIR HOST_IMAGE_DIR)
  cmake_path(ABSOLUTE_PATH PLATFORM_INSTALL_${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE full_dir)
  file(RELATIVE_PATH PLATFORM_INSTALL_${dir}_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}" "${full_dir}")
endforeach()
