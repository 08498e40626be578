// The node's configuration file: a YAML mapping whose top-level keys are read as text, lists of
// text or booleans.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/types/error.hpp"

namespace ostrelld::program {

class Config {
 public:
  // Reads and parses the file at `path` after cleaning the path lexically. Errors carry the
  // system's or the YAML reader's text.
  static corbel::types::Result<Config> Load(std::string_view path);
  // Parses YAML text. A `!!binary` scalar is decoded to its raw bytes.
  static corbel::types::Result<Config> Parse(std::string_view text);

  // The value as text; non-text scalars in their usual text form, "" when missing or null.
  std::string String(std::string_view key) const;
  // A sequence's elements as text; anything but a sequence gives an empty list.
  std::vector<std::string> Strings(std::string_view key) const;
  // A YAML boolean as it is; any other value's text parsed by ParseBool; false when missing.
  bool Bool(std::string_view key) const;

 private:
  struct Value {
    bool null = false;
    std::optional<bool> boolean;  // set for YAML booleans
    std::string text;
    std::optional<std::vector<std::string>> items;  // set for sequences
  };
  const Value* find(std::string_view key) const;

  std::map<std::string, Value, std::less<>> values_;
};

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" false.
std::optional<bool> ParseBool(std::string_view text);

// Lexical path cleaning: repeated separators and "." elements are dropped, ".." removes the
// element before it, a trailing separator goes, and an empty path becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace ostrelld::program
