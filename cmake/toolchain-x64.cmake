# X64 firmware images: the DXE and SMM drivers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLATFORM_TARGET_TRIPLE x86_64-unknown-windows)
set(PLATFORM_FIRMWARE_ARCH X64)
set(PLATFORM_MACHINE_FLAG /machine:x64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-firmware-common.cmake)
string(APPEND CMAKE_CXX_FLAGS_INIT " -mno-red-zone")
