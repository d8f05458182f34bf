# platform_library(NAME SOURCES ...) and platform_image(NAME KIND SOURCES ... LIBS ...).
#
# One source, two builds:
#   firmware build (a sub-build with a toolchain file from cmake/): the library is a COFF static
#   library and the image a PE/COFF UEFI/PI image, linked by lld-link;
#   host build: the library is a position-independent static library and the image a host
#   image, a shared object whose one exported symbol is ModuleEntryPoint, which the board
#   simulator loads afresh on every image load.
#
# KIND is SMM_DRIVER (PE subsystem 12, 4 KiB sections, general registers only), DXE_DRIVER
# (subsystem 11, 32-byte sections), APPLICATION (x64 UEFI application, subsystem 10, 32-byte
# sections) or PEIM (IA32, subsystem 11, 32-byte sections, runs in place from flash). OUTPUT_DIR
# places the firmware image; it defaults to firmware/<ARCH> under the top-level build directory.
# TEST marks an image that only proves the build and the checks. FIRMWARE_ONLY builds no host
# image: the image only ever runs in a real firmware core.

set(PLATFORM_IMAGE_KINDS SMM_DRIVER DXE_DRIVER APPLICATION PEIM)

# In the sanitizer build and the fuzzing service's, the host images and the library they link
# carry the coverage the fuzz targets follow (tests/fuzz): which paths of the module code an input
# reached. Those builds can also make each host image a second time without it, in
# host-images-uncovered/ (target uncovered_host_images, not built by default): the fuzz targets
# guided by the shipped images' own edges run these as the differential, so that the host images'
# paths are no goal of the search.
# (Read when a target is made: the top-level list settles PLATFORM_SANITIZE after including
# this file.)
macro(platform_uncovered_twins out)
  if(PLATFORM_SANITIZE OR PLATFORM_FUZZING_SERVICE)
    set(${out} ON)
  else()
    set(${out} OFF)
  endif()
endmacro()

function(platform_fuzz_coverage target)
  platform_uncovered_twins(twins)
  if(twins)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The libraries a target links, each replaced by its twin without coverage where it has one.
function(platform_uncovered_libs out)
  set(libs)
  foreach(lib ${ARGN})
    if(TARGET ${lib}_uncovered)
      list(APPEND libs ${lib}_uncovered)
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(variants ${name})
  platform_uncovered_twins(twins)
  if(NOT PLATFORM_FIRMWARE_BUILD AND twins)
    list(APPEND variants ${name}_uncovered)
  endif()
  foreach(target ${variants})
    add_library(${target} STATIC ${ARG_SOURCES})
    if(target STREQUAL name)
      target_link_libraries(${target} PUBLIC platform_headers ${ARG_LIBS})
    else()
      platform_uncovered_libs(libs ${ARG_LIBS})
      target_link_libraries(${target} PUBLIC platform_headers ${libs})
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    if(NOT PLATFORM_FIRMWARE_BUILD)
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      target_compile_definitions(${target} PUBLIC PLATFORM_HOST_IMAGE=1)
      target_compile_options(${target} PRIVATE -fvisibility=hidden)
    endif()
  endforeach()
  if(NOT PLATFORM_FIRMWARE_BUILD)
    platform_fuzz_coverage(${name})
  endif()
endfunction()

# The architecture an image kind is built for.
function(platform_image_arch kind out)
  if(kind STREQUAL "PEIM")
    set(${out} IA32 PARENT_SCOPE)
  else()
    set(${out} X64 PARENT_SCOPE)
  endif()
endfunction()

function(platform_image name)
  cmake_parse_arguments(ARG "TEST;FIRMWARE_ONLY" "KIND;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_KIND IN_LIST PLATFORM_IMAGE_KINDS)
    message(FATAL_ERROR "platform_image(${name}): KIND must be one of ${PLATFORM_IMAGE_KINDS}")
  endif()
  platform_image_arch(${ARG_KIND} arch)
  if(ARG_OUTPUT_DIR)
    set(out_dir "${PLATFORM_TOP_BINARY_DIR}/${ARG_OUTPUT_DIR}/${arch}")
  else()
    set(out_dir "${PLATFORM_TOP_BINARY_DIR}/firmware/${arch}")
  endif()
  set(check_dir "${PLATFORM_TOP_BINARY_DIR}/firmware-check/${arch}")

  # The image list the image checks read: name, kind, the image, its check copy.
  set(entry "${name}|${ARG_KIND}|${out_dir}/${name}.efi|${check_dir}/${name}.efi")
  if(ARG_TEST)
    set_property(GLOBAL APPEND PROPERTY PLATFORM_TEST_IMAGES "${entry}")
  else()
    set_property(GLOBAL APPEND PROPERTY PLATFORM_DELIVERABLES "${entry}")
  endif()

  if(PLATFORM_FIRMWARE_BUILD)
    if(NOT arch STREQUAL PLATFORM_FIRMWARE_ARCH)
      return()
    endif()
    set(extra_link_flags)
    if(ARG_KIND STREQUAL "SMM_DRIVER")
      set(subsystem efi_runtime_driver)
      # Runtime-driver images keep page-aligned sections, with the usual 512-byte file
      # alignment of a page-aligned PE image. Read-only data joins the code (.text, .data, .reloc,
      # the layout of an image converted from ELF by the usual firmware tools): a page less of
      # SMRAM, and headers that fit in 512 bytes.
      set(align 4096)
      set(file_align 512)
      set(extra_link_flags /merge:.rdata=.text)
    elseif(ARG_KIND STREQUAL "APPLICATION")
      set(subsystem efi_application)
      set(align 32)
      set(file_align 32)
    else()
      set(subsystem efi_boot_service_driver)
      # Small flash images: sections and file both 32-byte aligned, so the image runs as laid out
      # in flash.
      set(align 32)
      set(file_align 32)
    endif()

    add_library(${name}_objects OBJECT ${ARG_SOURCES})
    target_link_libraries(${name}_objects PUBLIC platform_headers ${ARG_LIBS})
    if(ARG_TEST)
      # A test image's headers lie beside its sources.
      target_include_directories(${name}_objects PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    if(NOT ARG_KIND STREQUAL "DXE_DRIVER")
      target_compile_options(${name}_objects PRIVATE -mgeneral-regs-only)
    endif()

    if(NOT PLATFORM_STRIP_DEBUG)
      message(FATAL_ERROR "platform_image(${name}): PLATFORM_STRIP_DEBUG names no tool; the "
                          "top-level build passes it to the firmware sub-builds")
    endif()
    # Each image is linked once, with DWARF, as its debug companion <name>.debug.efi (functions
    # named as declared, not by their mangled names, which GDB cannot read). The shipped <name>.efi is the companion with the debug sections
    # taken off: one layout, the same loadable bytes, so a debugger reads the companion's symbols
    # at the shipped image's addresses.
    set(link_flags
        ${PLATFORM_MACHINE_FLAG} /nodefaultlib /driver /entry:ModuleEntryPoint
        /subsystem:${subsystem} /align:${align} /filealign:${file_align} /timestamp:0 /opt:ref /opt:icf
        /debug:dwarf /mllvm:-dwarf-linkage-names=Abstract ${extra_link_flags})
    # The image proper, linked at base 0, and a check copy linked at another base: the image
    # checks compare the two to prove every absolute address carries a base relocation.
    foreach(variant image check)
      if(variant STREQUAL "image")
        set(target ${name})
        set(base 0)
        set(dir "${out_dir}")
      else()
        set(target ${name}_rebased)
        set(base 0x20000000)
        set(dir "${check_dir}")
      endif()
      add_executable(${target} $<TARGET_OBJECTS:${name}_objects>)
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} PlatformCpu)
      string(JOIN " " flags_text ${link_flags} /base:${base})
      set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name}.debug
        SUFFIX .efi
        RUNTIME_OUTPUT_DIRECTORY "${dir}"
        LINK_FLAGS "${flags_text}")
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${PLATFORM_STRIP_DEBUG}" "$<TARGET_FILE:${target}>" "${dir}/${name}.efi"
        BYPRODUCTS "${dir}/${name}.efi"
        VERBATIM)
    endforeach()
  elseif(NOT ARG_FIRMWARE_ONLY)
    # Host image, and its twin without coverage for the deliverables of a build that has them.
    set(variants ${name})
    platform_uncovered_twins(twins)
    if(twins AND NOT ARG_TEST)
      list(APPEND variants ${name}_uncovered)
    endif()
    foreach(target ${variants})
      add_library(${target} MODULE ${ARG_SOURCES})
      if(target STREQUAL name)
        target_link_libraries(${target} PRIVATE platform_headers ${ARG_LIBS} PlatformCpu)
        platform_fuzz_coverage(${target})
        set(dir host-images)
        set_property(GLOBAL APPEND PROPERTY PLATFORM_HOST_IMAGES ${target})
      else()
        platform_uncovered_libs(libs ${ARG_LIBS} PlatformCpu)
        target_link_libraries(${target} PRIVATE platform_headers ${libs})
        set(dir host-images-uncovered)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        set_property(GLOBAL APPEND PROPERTY PLATFORM_UNCOVERED_HOST_IMAGES ${target})
      endif()
      target_compile_definitions(${target} PRIVATE PLATFORM_HOST_IMAGE=1)
      # The version script exports ModuleEntryPoint alone; everything else stays inside the image.
      target_link_options(${target} PRIVATE
        "-Wl,--version-script=${PLATFORM_SOURCE_DIR}/cmake/host-image.map")
      set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name}
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY "${PLATFORM_TOP_BINARY_DIR}/${dir}")
    endforeach()
    # A deliverable's host image is installed for boardsim's default back-end; a test image's is
    # not.
    if(NOT ARG_TEST)
      install(TARGETS ${name} LIBRARY DESTINATION "${PLATFORM_INSTALL_HOST_IMAGE_DIR}")
    endif()
  endif()
endfunction()
