/*
 * Parses one JSON text by recursive descent over a string_view with a single read position. Parse
 * calls Value for the top level. Value dispatches on the first non-blank character and recurses
 * for object members and array elements, while Str, Hex4 and Literal advance the position as they
 * consume input. Any failure returns false up the chain, and Parse turns it into nullopt; Parse
 * also rejects non-blank text after the value. Results fill a Json tree whose unused fields keep
 * their defaults. JsonQuote works the other way, turning bytes into a string literal.
 */
#pragma once
// A small JSON reader and string escaper for the local test host's control protocol
// (one object per line). Reads objects, arrays, strings (with \uXXXX escapes), numbers,
// true, false and null; anything malformed gives std::nullopt.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanesse::testhost {

// Only the fields that match `type` are meaningful. Objects are kept in a map, so keys come out
// sorted and a repeated key keeps its last value.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  // Returns null for an absent key and also when this value is not an object, because `object` is
  // then empty. The pointer is valid while this Json lives unchanged.
  const Json* Get(const std::string& key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  }
  // Returns an empty string both for an absent key and for a non-string value, so neither can be
  // told apart from an empty string.
  std::string String(const std::string& key) const {
    const Json* v = Get(key);
    return v && v->type == Type::String ? v->string : std::string();
  }
};

class JsonReader {
 public:
  // Example: `  {"a": 1}  ` gives an object, while `{} x` gives nullopt because the position stops
  // before the x.
  static std::optional<Json> Parse(std::string_view text) {
    JsonReader r(text);
    Json value;
    if (!r.Value(value, 0)) return std::nullopt;
    r.Space();
    if (r.pos_ != text.size()) return std::nullopt;
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : s_(text) {}
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Advances only on a full match; near the end, `substr` is shorter than `word` and the match
  // fails.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Writes the code point as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC0|3 = 0xC3, then
  // 0x80|0x29 = 0xA9.
  static void Utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
  // Returns false if fewer than four characters remain.
  bool Hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Expects the opening quote at the position and stops just past the closing one. Bytes other
  // than backslash are copied as they are, so raw UTF-8 passes through. Returns false for an
  // unterminated string or an unknown escape.
  bool Str(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && Literal("\\u")) {
            uint32_t low = 0;
            if (!Hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // `depth` counts nesting below the top-level value. A value 33 levels down fails, which bounds
  // the recursion.
  bool Value(Json& v, int depth) {
    if (depth > 32) return false;
    Space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v.type = Json::Type::Object;
      Space();
      // `{}` is accepted. A trailing comma such as `{"a":1,}` fails, because Str then needs a
      // quote.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        Space();
        std::string key;
        if (!Str(key)) return false;
        Space();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        Json member;
        if (!Value(member, depth + 1)) return false;
        v.object[key] = std::move(member);
        Space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      v.type = Json::Type::Array;
      Space();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        Json element;
        if (!Value(element, depth + 1)) return false;
        v.array.push_back(std::move(element));
        Space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') { ++pos_; continue; }
        if (s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      v.type = Json::Type::String;
      return Str(v.string);
    }
    // `null` leaves the default Null type.
    if (Literal("true")) { v.type = Json::Type::Bool; v.boolean = true; return true; }
    if (Literal("false")) { v.type = Json::Type::Bool; return true; }
    if (Literal("null")) return true;
    // Takes the longest run of the characters +-0123456789.eE and converts it with std::stod, so
    // "1e3" gives 1000.
    const size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    if (pos_ == start) return false;
    v.type = Json::Type::Number;
    v.number = std::stod(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A JSON string literal (quotes included).
inline std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace zorvanesse::testhost
