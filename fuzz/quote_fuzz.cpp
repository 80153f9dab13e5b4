// Fuzz target for quote() and escapeText(): any bytes come out printable and come back whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0. Written apart from the decoder quote() uses.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || s.size() - i < len) return 0;
  cp = len == 1 ? b : b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Every character of a shown text is printable ASCII or a printable character
// that stands for itself: nothing in it can end a line (no C0 or C1 control,
// no U+2028 or U+2029) or start a terminal sequence (no ESC, no 8-bit CSI),
// and escapes use only printable ASCII.
void checkShown(std::string_view text) {
  using tend::fuzzCheck;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8Length(text, i, cp);
    fuzzCheck(len != 0, "shown text is well-formed UTF-8");
    if (len == 1) {
      fuzzCheck(cp >= 0x20 && cp < 0x7f, "shown text has no control bytes");
    } else {
      fuzzCheck(cp > 0x9f && cp != 0x2028 && cp != 0x2029, "no C1 control or line break stands for itself");
      fuzzCheck(tend::isPrintable(cp), "only printable characters stand for themselves");
    }
    i += len;
  }
  // \u and \U stand only for characters that are not printable.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const char e = text[++i];
    if (e != 'u' && e != 'U') continue;
    const auto v = tend::readHex(text, i + 1, e == 'u' ? 4 : 8);
    fuzzCheck(v && !tend::isPrintable(*v), "\\u and \\U escape only non-printable characters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tend::fuzzCheck;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string q = tend::quote(in);
  checkShown(q);
  const auto back = tend::unquote(q);
  fuzzCheck(back && *back == in, "unquoting gives back the input bytes");

  const std::string e = tend::escapeText(in);
  checkShown(e);
  const auto unescaped = tend::unescape(e);
  fuzzCheck(unescaped && *unescaped == in, "unescaping gives back the input bytes");
  // One rule for both: the quoted form is the bare one with each '"' escaped,
  // between quotes.
  std::string requoted = "\"";
  for (char c : e) requoted += c == '"' ? std::string_view("\\\"") : std::string_view(&c, 1);
  requoted += '"';
  fuzzCheck(requoted == q, "quote() and escapeText() escape the same characters alike");
  return 0;
}
