// The few type utilities module code needs. The firmware targets have no C++ standard library
// headers, so these rest on the language and on compiler builtins only.
#pragma once

#include <stddef.h>

template <class T, size_t N>
constexpr size_t ArrayCount(const T (&)[N]) {
  return N;
}

template <class A, class B>
inline constexpr bool IsSameType = __is_same(A, B);

template <class T>
inline constexpr bool IsTriviallyCopyable = __is_trivially_copyable(T);

// Byte offset of a member, for layout checks written against a pointer to member.
#define FIELD_OFFSET(Type, Field) __builtin_offsetof(Type, Field)
