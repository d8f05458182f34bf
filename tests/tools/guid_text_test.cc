// GUIDs in registry form: the text the simulator's board files and fwpack's module descriptions
// carry, both read and written by the one helper.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "board/board_info_ppi.h"
#include "guidtext/guid_text.h"

namespace guidtext {
namespace {

TEST(GuidTextTest, RegistryFormRoundTripsEachField) {
  const EFI_GUID boardInfo = BOARD_INFO_PPI_GUID;
  EXPECT_EQ(RegistryString(boardInfo), "B992BB36-FAEE-45E6-AD85-DCFDFE4AE396");
  // Every field's digits differ, so a field read from another's place or in the wrong byte
  // order shows.
  const EFI_GUID spread = {
      0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  for (const std::string_view text :
       {"01234567-89AB-CDEF-0123-456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef"}) {
    SCOPED_TRACE(text);
    const std::optional<EFI_GUID> parsed = ParseRegistryString(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(GuidEquals(*parsed, spread)) << RegistryString(*parsed);
  }
  EXPECT_EQ(RegistryString(spread), "01234567-89AB-CDEF-0123-456789ABCDEF");
}

TEST(GuidTextTest, RefusesAnythingButRegistryForm) {
  const std::string_view cases[] = {
      "",
      "01234567-89AB-CDEF-0123-456789ABCDE",   // a digit short
      "01234567-89AB-CDEF-0123-456789ABCDEF0", // a digit over
      "{01234567-89AB-CDEF-0123-456789ABCDEF}",
      "0123456-789AB-CDEF-0123-456789ABCDEF", // a dash out of place
      "01234567-89AB-CDEF-0123-456789ABCDEG", // not a hex digit
      "01234567-89AB-CDEF-0123 456789ABCDEF",
      "01234567+89AB-CDEF-0123-456789ABCDEF",
      "0x234567-89AB-CDEF-0123-456789ABCDEF",
  };
  for (const std::string_view text : cases) {
    EXPECT_FALSE(ParseRegistryString(text).has_value()) << '"' << text << '"';
  }
}

} // namespace
} // namespace guidtext
