# Shared part of the firmware toolchains: clang++ cross-compiles to PE/COFF objects and lld-link
# links them into UEFI/PI images. Nothing of the host (libraries, headers, start files) is used.
# Code is optimised for size (-Oz); the sub-build adds -flto, so that lld-link optimises each
# image with the support library it links as one unit.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_CROSSCOMPILING TRUE)

find_program(PLATFORM_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(PLATFORM_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(CMAKE_CXX_COMPILER "${PLATFORM_CLANGXX}")
set(CMAKE_LINKER "${PLATFORM_LLD_LINK}")
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "--target=${PLATFORM_TARGET_TRIPLE} -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector \
-mno-stack-arg-probe -fshort-wchar -fno-builtin -nostdinc++ -ffunction-sections -fdata-sections -Oz -Wall -Wextra \
-Werror")

# Static libraries through lld-link's librarian, images through lld-link itself.
set(CMAKE_CXX_CREATE_STATIC_LIBRARY "<CMAKE_LINKER> /lib /nologo /out:<TARGET> <OBJECTS>")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_LINKER> /nologo <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)
# clang++ for a Windows target passes for a compiler that simulates MSVC, and the Generic
# platform then gives it no dependency-file flags: a header change would rebuild no image. The
# compiler still speaks GCC's -MD, so each object records the headers it includes.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

set(PLATFORM_FIRMWARE_BUILD TRUE)
