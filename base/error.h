// The error value: one line of text beside a result, or nothing on success.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tend {

struct Error {
  std::string text;
};

// std::nullopt means success. Callers test it right after the call.
using Err = std::optional<Error>;

template <class T>
struct Result {
  T value{};
  Err err;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

// Puts context in front of the cause: "context: cause".
inline Error wrapError(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text.size());
  text.append(context).append(": ").append(cause.text);
  return Error{std::move(text)};
}

}  // namespace tend
