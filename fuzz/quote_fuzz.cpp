// Fuzz target for quote(): any bytes come out printable and come back whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0. Written apart from quote()'s own.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tend::fuzzCheck;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = tend::quote(in);

  // Every character of the quoted text is printable ASCII or a printable
  // character that stands for itself; escapes use only printable ASCII.
  for (std::size_t i = 0; i < q.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8Length(q, i, cp);
    fuzzCheck(len != 0, "quoted text is well-formed UTF-8");
    if (len == 1) {
      fuzzCheck(cp >= 0x20 && cp < 0x7f, "quoted text has no control bytes");
    } else {
      fuzzCheck(tend::isPrintable(cp), "only printable characters stand for themselves");
    }
    i += len;
  }
  // \u and \U stand only for characters that are not printable.
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') continue;
    const char e = q[++i];
    if (e != 'u' && e != 'U') continue;
    const auto v = tend::readHex(q, i + 1, e == 'u' ? 4 : 8);
    fuzzCheck(v && !tend::isPrintable(*v), "\\u and \\U escape only non-printable characters");
  }

  const auto back = tend::unquote(q);
  fuzzCheck(back && *back == in, "unquoting gives back the input bytes");

  const std::string escaped = tend::escapeControls(in);
  for (char c : escaped) {
    const auto b = static_cast<unsigned char>(c);
    fuzzCheck(b >= 0x20 && b != 0x7f, "escapeControls leaves no control bytes");
  }
  return 0;
}
