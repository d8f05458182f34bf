# IA32 firmware images: the PEI module, which executes in place from flash.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PLATFORM_TARGET_TRIPLE i686-unknown-windows)
set(PLATFORM_FIRMWARE_ARCH IA32)
set(PLATFORM_MACHINE_FLAG /machine:x86)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-firmware-common.cmake)
