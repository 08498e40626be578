/*
 * Turns a YAML document into a table from top-level key to value, where a value carries a text
 * form and, where it applies, a null mark, a boolean or a list of item texts. Load normalises the
 * path, reads the file under a size limit and hands its contents to Parse. Parse runs one Reader
 * over the whole document, so that its work limits add up across all keys, and stores the results
 * in the Config. The getters only look up that table: an absent key gives an empty string, an
 * empty list or false, not an error. Load and Parse report failures through their Result.
 */
#include "cmd/ostrelld/config.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

namespace ostrelld::program {
namespace {

using corbel::types::Failure;
using corbel::types::Result;

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

// A configuration file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;
// Aliases let a small document name the same node many times over; these bound the work and
// the text that formatting values may produce, and a cycle of aliases ends at the depth limit.
constexpr int kMaxDepth = 128;
// Nodes are counted each time they are formatted, so one anchor aliased a thousand times costs a
// thousand visits.
constexpr std::size_t kMaxVisits = 100'000;
// Compared with the summed length of the scalars as written, before they are resolved or decoded.
constexpr std::size_t kMaxTextBytes = 16 << 20;

// The OS error's text in the lowercase form the rest of our messages use.
std::string errno_text(int err) {
  std::string text = std::generic_category().message(err);
  // Lowercase ASCII letters lie 32 above their capitals, so "No such file" becomes "no such file".
  // Only the first letter changes.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Reads in binary mode, so the bytes reach the parser unchanged. The unique_ptr closes the file on
// each return path.
Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return Failure::text(fmt::format("open {}: {}", path, errno_text(errno)));
  std::string data;
  std::array<char, 4096> chunk;
  while (true) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    data.append(chunk.data(), n);
    // Checked after each chunk, so an oversized or endless input is given up at most 4096 bytes
    // past the limit. A file of exactly 1 MiB still passes.
    if (data.size() > kMaxFileSize)
      return Failure::text(fmt::format("read {}: file too large", path));
    // fread returns a short count both at the end of the file and on an error, and only ferror
    // tells them apart. Without that check a failed read would pass for a complete, shorter file.
    if (n < chunk.size()) {
      if (std::ferror(file.get()))
        return Failure::text(fmt::format("read {}: {}", path, errno_text(errno)));
      break;
    }
  }
  return data;
}

Result<std::string> decode_binary(std::string_view text) {
  // Four base64 characters carry three bytes; the extra 3 cover the remainder that the division
  // drops. "YWI=" gets room for 6 bytes and decodes to 2, and the resize below cuts the rest off.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Blanks and line breaks are skipped, since a binary value is often folded over several lines.
  // With a null end pointer libsodium fails unless it consumes the whole text, so trailing junk is
  // an error. This variant also requires the padding.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Failure::text("!!binary value contains invalid base64 data");
  }
  out.resize(len);
  return out;
}

// Shortest text that reads back as the same double: plain decimals for exponents from -4 to 5,
// exponent form beyond ("1e+06").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf;
  const auto sci =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
  // The scientific form is written first just to learn the decimal exponent: 1500.0 gives
  // "1.5e+03", so 3. The plus sign has to go because from_chars does not accept one, while it does
  // read "-05".
  std::string_view digits = text.substr(text.find('e') + 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int exp = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  // 100000.0 has exponent 5 and goes on to "100000"; 1000000.0 has 6 and stays "1e+06".
  if (exp < -4 || exp >= 6) return std::string(text);
  const auto fixed =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

// An integer with an optional sign and a 0x/0o/0b prefix, or a leading 0 for octal.
std::optional<std::string> int_text(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  const bool has_sign = !body.empty() && (body[0] == '+' || body[0] == '-');
  if (has_sign) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a lone "0" decimal. With it, "0x1F" gives "31" and "0o17" gives "15".
  if (body.size() >= 2 && body[0] == '0') {
    switch (body[1]) {
      case 'x':
      case 'X':
        base = 16;
        body.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        body.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        body.remove_prefix(2);
        break;
      // "0755" is read as octal and gives "493". "08" and "0.5" also come here, fail as octal and
      // return nothing, after which resolve_plain tries them as floats: "08" ends up as "8".
      default:
        base = 8;
        body.remove_prefix(1);
        break;
    }
  }
  std::uint64_t magnitude = 0;
  // Reached with nothing left for a bare sign or a bare prefix such as "0x".
  if (body.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  // The number must span the whole rest, so "12ab" is no integer. A magnitude beyond 64 bits fails
  // here too.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (!has_sign) return std::to_string(magnitude);
  // A signed value must fit 64 bits with its sign.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: -9223372036854775808 passes, +9223372036854775808 does
  // not and is then tried as a float.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  // "-0" becomes "0", without the sign.
  if (!negative || magnitude == 0) return std::to_string(magnitude);
  std::string text = "-";
  text += std::to_string(magnitude);
  return text;
}

// Accepts an optional sign, decimal digits with an optional point, and an optional exponent. It
// guards the strtod call in resolve_plain, since strtod alone would also take "inf", hexadecimal
// floats or a mere numeric prefix.
bool is_float_syntax(std::string_view s) {
  std::size_t i = 0;
  // Consumes a run of digits at the shared position and tells whether there was at least one.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is ignored because "1." is valid; a leading point, as in ".5", does need digits
      // after it.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The text is empty for null, so callers that print a null must test the kind first.
struct Resolved {
  enum class Kind { null, boolean, text } kind = Kind::text;
  bool boolean = false;
  std::string text;
};

// What an untagged scalar stands for, in YAML 1.2 terms: null, a boolean, a number (given back in
// its canonical text) or text as written. "yes" and "on" are text.
Resolved resolve_plain(const std::string& s) {
  using Kind = Resolved::Kind;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
    return {Kind::null, false, ""};
  if (s == "true" || s == "True" || s == "TRUE") return {Kind::boolean, true, "true"};
  if (s == "false" || s == "False" || s == "FALSE") return {Kind::boolean, false, "false"};
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return {Kind::text, false, "+Inf"};
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return {Kind::text, false, "-Inf"};
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) return {Kind::text, false, "NaN"};
  }
  const char first = s[0];
  std::string plain = s;
  if (first != '.') {
    // No number starts any other way, so words leave early with their underscores intact.
    if (first != '+' && first != '-' && (first < '0' || first > '9')) return {Kind::text, false, s};
    // Digit separators are allowed in numbers.
    std::erase(plain, '_');
    if (auto text = int_text(plain)) return {Kind::text, false, *text};
  }
  // Numbers lose their spelling here: an unquoted 1.10 becomes "1.1" and 1e3 becomes "1000".
  // Quoting the value in the document keeps it as written.
  if (is_float_syntax(plain)) {
    const double v = std::strtod(plain.c_str(), nullptr);
    // A value too large for a double stays text.
    if (!std::isinf(v)) return {Kind::text, false, float_text(v)};
  }
  return {Kind::text, false, s};
}

// Formats nodes as text while counting the work done. The counters are never reset, so an instance
// serves one document.
class Reader {
 public:
  // A scalar's meaning; a `!!binary` scalar is decoded to its bytes.
  Result<Resolved> scalar(const YAML::Node& node) {
    bytes_ += node.Scalar().size();
    if (bytes_ > kMaxTextBytes) return Failure::text("yaml: document contains excessive aliasing");
    const std::string& tag = node.Tag();
    // This test must precede the one for standard tags, whose prefix the binary tag shares;
    // otherwise the base64 text would be resolved as a plain scalar.
    if (tag == kBinaryTag) {
      auto bytes = decode_binary(node.Scalar());
      if (!bytes) return std::move(bytes).error();
      return Resolved{Resolved::Kind::text, false, std::move(*bytes)};
    }
    // Untagged plain scalars are resolved, and so are those with an explicit standard tag other
    // than text; quoted scalars and other tags keep their text.
    if (tag == "?" || (tag.starts_with(kStandardTagPrefix) && tag != kStringTag)) {
      return resolve_plain(node.Scalar());
    }
    return Resolved{Resolved::Kind::text, false, node.Scalar()};
  }

  // The value's text in its default form: scalars as resolved, "[a b]" for sequences,
  // "map[k:v]" with sorted keys for mappings, "<nil>" for null.
  Result<std::string> text(const YAML::Node& node, int depth) {
    if (auto entered = enter(depth); !entered) return entered.error();
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        auto resolved = scalar(node);
        if (!resolved) return std::move(resolved).error();
        if (resolved->kind == Resolved::Kind::null) return std::string("<nil>");
        return std::move(resolved->text);
      }
      case YAML::NodeType::Sequence: {
        auto items = sequence(node, depth);
        if (!items) return std::move(items).error();
        return join("[", *items, "]");
      }
      case YAML::NodeType::Map: {
        auto entries = mapping(node, depth);
        if (!entries) return std::move(entries).error();
        std::vector<std::string> parts;
        // Entries come in key order, not document order: {b: 1, a: 2} gives "map[a:2 b:1]".
        for (const auto& [key, value] : *entries) {
          auto t = text(value, depth + 1);
          if (!t) return std::move(t).error();
          parts.push_back(key + ":" + *t);
        }
        return join("map[", parts, "]");
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        break;
    }
    return std::string("<nil>");
  }

  Result<std::vector<std::string>> sequence(const YAML::Node& node, int depth) {
    std::vector<std::string> items;
    for (const auto& child : node) {
      auto t = text(child, depth + 1);
      if (!t) return std::move(t).error();
      items.push_back(std::move(*t));
    }
    return items;
  }

  // A mapping's values by key text, in key order; a repeated key fails.
  Result<std::map<std::string, YAML::Node>> mapping(const YAML::Node& node, int depth) {
    std::map<std::string, YAML::Node> entries;
    std::map<std::string, int> lines;
    for (const auto& pair : node) {
      // Keys are compared by resolved text, so 1 and 0x1 count as the same key, as do true and
      // "true".
      auto key = text(pair.first, depth + 1);
      if (!key) return std::move(key).error();
      const int line = pair.first.Mark().line + 1;
      if (const auto it = lines.find(*key); it != lines.end()) {
        return Failure::text(
            fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}", line, *key,
                        it->second));
      }
      // The key is copied here and moved only on the next line; swapping the two would record an
      // emptied key.
      lines.emplace(*key, line);
      entries.emplace(std::move(*key), pair.second);
    }
    return entries;
  }

  // The parts separated by spaces, between `open` and `close`.
  static std::string join(std::string_view open, const std::vector<std::string>& parts,
                          std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ' ';
      out += parts[i];
    }
    out += close;
    return out;
  }

 private:
  // Called on entry to text() for each node, before any recursion. Depth 128 is still allowed, 129
  // fails.
  corbel::types::Status enter(int depth) {
    if (depth > kMaxDepth) {
      return Failure::text(fmt::format("yaml: exceeded max depth of {}", kMaxDepth));
    }
    if (++visits_ > kMaxVisits) return Failure::text("yaml: document contains excessive aliasing");
    return {};
  }

  std::size_t visits_ = 0;
  std::size_t bytes_ = 0;
};

Failure yaml_failure(const YAML::Exception& e) {
  if (e.mark.is_null()) return Failure::text("yaml: " + e.msg);
  return Failure::text(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
}

}  // namespace

// Matches these spellings exactly; anything else, such as "yes" or "tRUE", gives no value rather
// than false.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Works on the text alone, without touching the file system: "/a/./b//../c" becomes "/a/c" and
// "a/.." becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that is itself a kept "..", so "../../x" stays as
      // it is. At the root there is nothing above, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<Config> Config::Load(std::string_view path) {
  auto data = read_file(CleanPath(path));
  if (!data) return std::move(data).error();
  return Parse(*data);
}

Result<Config> Config::Parse(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Config config;
    // An empty document is a valid configuration with no keys.
    if (root.IsNull()) return config;
    if (!root.IsMap()) {
      return Failure::text(fmt::format("yaml: line {}: the document is not a mapping of keys",
                                       root.Mark().line + 1));
    }
    Reader reader;
    auto entries = reader.mapping(root, 0);
    if (!entries) return std::move(entries).error();
    for (auto& [key, node] : *entries) {
      Value value;
      switch (node.Type()) {
        case YAML::NodeType::Scalar: {
          auto resolved = reader.scalar(node);
          if (!resolved) return std::move(resolved).error();
          value.null = resolved->kind == Resolved::Kind::null;
          // Set only for a real YAML boolean. A quoted "true" leaves it empty, and Bool() then
          // goes by the text.
          if (resolved->kind == Resolved::Kind::boolean) value.boolean = resolved->boolean;
          value.text = std::move(resolved->text);
          break;
        }
        case YAML::NodeType::Sequence: {
          auto items = reader.sequence(node, 1);
          if (!items) return std::move(items).error();
          // The joined text must be built before the items are moved away on the next line.
          value.text = Reader::join("[", *items, "]");
          value.items = std::move(*items);
          break;
        }
        case YAML::NodeType::Map: {
          auto text = reader.text(node, 1);
          if (!text) return std::move(text).error();
          value.text = std::move(*text);
          break;
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
          value.null = true;
          break;
      }
      config.values_.emplace(key, std::move(value));
    }
    return config;
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so its handler has to come first or the line
    // number would be lost.
    return yaml_failure(e);
  } catch (const std::exception& e) {
    return Failure::text(std::string("yaml: ") + e.what());
  }
}

// The pointer refers into the table and is null for an absent key.
const Config::Value* Config::find(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Config::String(std::string_view key) const {
  const Value* v = find(key);
  return v == nullptr || v->null ? std::string() : v->text;
}

// Only a sequence has items: a key holding the single scalar "a" gives an empty list, not a list
// of one.
std::vector<std::string> Config::Strings(std::string_view key) const {
  const Value* v = find(key);
  return v == nullptr || !v->items ? std::vector<std::string>() : *v->items;
}

// Text that ParseBool does not know counts as false, while the number 1 counts as true through its
// text "1".
bool Config::Bool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->null) return false;
  if (v->boolean) return *v->boolean;
  return ParseBool(v->text).value_or(false);
}

}  // namespace ostrelld::program
