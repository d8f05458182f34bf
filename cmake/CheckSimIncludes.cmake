# cmake -DFILES=a;b;... -DSTAMP=file -P CheckSimIncludes.cmake
# Quoted includes are looked up beside the including file first, so an include that climbs out
# of its folder ("../board/...") would pass every simulator layer's boundary. Refuse it.
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" climbing REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  if(climbing)
    message(FATAL_ERROR "${file}: ${climbing}: include a simulator header as \"sim/<layer>/...\"")
  endif()
endforeach()
file(TOUCH "${STAMP}")
