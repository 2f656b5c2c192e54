#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace chime {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal order of a value that from_chars found out of range: one more than
// the power of ten of its leading digit, so positive means too large.
// Exponents saturate, so absurdly long ones cannot overflow.
int64_t DecimalOrder(std::string_view mantissa, std::string_view exponent) {
  int64_t exp = 0;
  size_t i = 0;
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) ++i;
  for (; i < exponent.size(); ++i) {
    exp = std::min<int64_t>(exp * 10 + (exponent[i] - '0'), 1'000'000'000);
  }
  if (negative) exp = -exp;
  const size_t point = mantissa.find('.');
  const size_t integer_end = point == std::string_view::npos ? mantissa.size()
                                                             : point;
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return 0;
  const int64_t order =
      first < integer_end ? static_cast<int64_t>(integer_end - first)
                          : -static_cast<int64_t>(first - integer_end - 1);
  return order + exp;
}

}  // namespace

std::string RemoveOccurrences(std::string_view text, std::string_view part) {
  if (part.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, part.size(), part) == 0) {
      pos += part.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

std::string TextField(std::string_view text, int k, char separator) {
  if (k < 1) return {};
  size_t start = 0;
  for (int piece = 1; piece < k; ++piece) {
    const size_t next = text.find(separator, start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  const size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos
                                            ? std::string_view::npos
                                            : end - start));
}

int CountOccurrences(std::string_view text, std::string_view part) {
  if (text.empty() || part.empty()) return 0;
  int count = 0;
  for (size_t pos = text.find(part); pos != std::string_view::npos;
       pos = text.find(part, pos + part.size())) {
    ++count;
  }
  return count;
}

namespace {

// The words that stand for a real whole.
std::optional<float> RealWord(std::string_view text) {
  if (EqualsIgnoringCase(text, "+Infinity")) {
    return std::numeric_limits<float>::infinity();
  }
  if (EqualsIgnoringCase(text, "-Infinity")) {
    return -std::numeric_limits<float>::infinity();
  }
  if (EqualsIgnoringCase(text, "NaN")) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return std::nullopt;
}

}  // namespace

float ParseReal(std::string_view text) {
  if (const std::optional<float> word = RealWord(text)) return *word;

  // Match the grammar by hand so that from_chars never sees a form the
  // grammar excludes (hexadecimal, "inf", "nan").
  size_t pos = 0;
  while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const size_t mantissa_start = pos;
  size_t digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return 0.0f;
  const size_t mantissa_end = pos;
  size_t exponent_start = pos;
  size_t exponent_end = pos;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    size_t e = pos + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (e < text.size() && IsDigit(text[e])) {
      exponent_start = pos + 1;
      while (e < text.size() && IsDigit(text[e])) ++e;
      exponent_end = e;
    }
  }
  const size_t number_end = exponent_end > mantissa_end ? exponent_end
                                                        : mantissa_end;
  const std::string_view number =
      text.substr(mantissa_start, number_end - mantissa_start);

  float value = 0.0f;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), value,
                      std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    const std::string_view mantissa =
        text.substr(mantissa_start, mantissa_end - mantissa_start);
    const std::string_view exponent =
        text.substr(exponent_start, exponent_end - exponent_start);
    value = DecimalOrder(mantissa, exponent) > 0
                ? std::numeric_limits<float>::infinity()
                : 0.0f;
  } else if (error != std::errc() || end != number.data() + number.size()) {
    return 0.0f;
  }
  return negative ? -value : value;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) break;
    std::string item;
    if (line[pos] == '"') {
      // A quoted item ends at its closing quote, even with text behind it.
      const size_t close = line.find('"', pos + 1);
      const size_t end = close == std::string_view::npos ? line.size() : close;
      item.assign(line.substr(pos + 1, end - pos - 1));
      pos = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      bool quoted = false;
      for (; pos < line.size() && (quoted || line[pos] != ' '); ++pos) {
        if (line[pos] == '"') {
          quoted = !quoted;
        } else {
          item.push_back(line[pos]);
        }
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<char32_t> DecodeWtf8(std::string_view text, std::size_t pos,
                                   std::size_t* length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const unsigned char lead = byte(0);
  std::size_t count = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    count = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < count) return std::nullopt;
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) return std::nullopt;
  *length = count;
  return value;
}

void AppendWtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Wtf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    // An unpaired surrogate gets a sequence of its own.
    AppendWtf8(c, &out);
  }
  return out;
}

std::u16string Utf16FromWtf8(std::string_view text) {
  constexpr char16_t kReplacement = 0xFFFD;
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> value = DecodeWtf8(text, pos, &length);
    if (!value) {
      out.push_back(kReplacement);
    } else if (*value >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((*value - 0x10000) >> 10)));
      out.push_back(
          static_cast<char16_t>(0xDC00 + ((*value - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*value));
    }
    pos += length;
  }
  return out;
}

}  // namespace chime
