// The board file's JSON, read so that every value knows its path in the file: any problem a
// reader finds names the file, the field ("ec.batteries[1].marker") and what is wrong with it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/base/names.h"
#include "sim/board/board_file.h"

namespace sim::boardfile {

using json = nlohmann::json;

class Value;

// The deepest nesting of arrays and objects in a JSON text: the most brackets open at once,
// outside strings. Text that is not JSON gets a figure too, never smaller than the depth a
// parser reaches in it before it finds the fault.
size_t NestingDepth(std::string_view text);

class Object {
public:
  Object(const json& value, std::string path, std::string source);
  // A field that must be there / may be there.
  Value Need(const std::string& key);
  std::optional<Value> Get(const std::string& key);
  bool Has(const std::string& key) const { return value_.contains(key); }
  // Refuses every field nobody asked for: a misspelt knob must not be silently ignored.
  void Done() const;
  [[noreturn]] void Fail(const std::string& problem) const;

private:
  const json& value_;
  std::string path_;
  std::string source_;
  std::set<std::string> asked_;
};

class Value {
public:
  Value(const json& value, std::string path, std::string source)
      : value_(value), path_(std::move(path)), source_(std::move(source)) {}

  // The value as an error message quotes it: the start of its JSON text.
  std::string Shown() const { return Excerpt(value_.dump()); }

  [[noreturn]] void Fail(const std::string& problem) const {
    throw BoardFileError(fmt::format("board file {}: {}: {}", source_, path_, problem));
  }

  // A number: a JSON integer, or a string in hexadecimal ("0x1C16") or decimal, up to max.
  uint64_t Number(uint64_t max) const {
    uint64_t n = 0;
    if (value_.is_number_unsigned()) {
      n = value_.get<uint64_t>();
    } else if (value_.is_number_integer()) {
      // Text parsed holds a number that is not negative as unsigned; a document built in code
      // may hold it as signed.
      if (value_.get<int64_t>() < 0) {
        Fail(fmt::format("{} is negative", Shown()));
      }
      n = static_cast<uint64_t>(value_.get<int64_t>());
    } else if (value_.is_string()) {
      const std::string text = value_.get<std::string>();
      const std::optional<uint64_t> parsed = ParseNumberText(text);
      if (!parsed) {
        Fail(fmt::format("\"{}\" is not a number (write 0x1F or 31)", Excerpt(text)));
      }
      n = *parsed;
    } else {
      Fail(fmt::format("expected a number, found {}", Shown()));
    }
    if (n > max) {
      Fail(fmt::format("0x{:X} is out of range (at most 0x{:X})", n, max));
    }
    return n;
  }
  uint8_t U8() const { return static_cast<uint8_t>(Number(0xFF)); }
  uint16_t U16() const { return static_cast<uint16_t>(Number(0xFFFF)); }
  uint32_t U32() const { return static_cast<uint32_t>(Number(0xFFFFFFFF)); }
  uint64_t U64() const { return Number(UINT64_MAX); }
  // A count of repetitions where -1 means forever.
  int Times() const {
    if (value_.is_number_integer() && value_.get<int64_t>() == -1) {
      return -1;
    }
    return static_cast<int>(Number(1'000'000));
  }
  bool Bool() const {
    if (!value_.is_boolean()) {
      Fail(fmt::format("expected true or false, found {}", Shown()));
    }
    return value_.get<bool>();
  }
  std::string String() const {
    if (!value_.is_string()) {
      Fail(fmt::format("expected a string, found {}", Shown()));
    }
    return value_.get<std::string>();
  }
  Object AsObject() const { return Object(value_, path_, source_); }
  std::vector<Value> Items() const {
    if (!value_.is_array()) {
      Fail(fmt::format("expected a list [...], found {}", Shown()));
    }
    std::vector<Value> items;
    for (size_t i = 0; i < value_.size(); ++i) {
      items.emplace_back(value_[i], fmt::format("{}[{}]", path_, i), source_);
    }
    return items;
  }
  const std::string& Path() const { return path_; }

private:
  const json& value_;
  std::string path_;
  std::string source_;
};

} // namespace sim::boardfile
