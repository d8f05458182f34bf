// memset and memcpy for the firmware images: the compiler emits calls to them for structure
// copies and zero-initialisation, and a freestanding image has no C library to provide them.
// Each copies through a volatile pointer so the compiler cannot turn the loop back into a call
// to itself.
#include <stddef.h>

extern "C" void* memset(void* destination, int value, size_t length) {
  volatile unsigned char* d = static_cast<unsigned char*>(destination);
  for (size_t i = 0; i < length; ++i) {
    d[i] = static_cast<unsigned char>(value);
  }
  return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t length) {
  volatile unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  for (size_t i = 0; i < length; ++i) {
    d[i] = s[i];
  }
  return destination;
}
