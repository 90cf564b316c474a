// Errors are values. Every operation that can fail returns Result<T>, which is
// std::expected<T, Error>; callers wrap the error with what they were doing on
// the way up ("read manifest: open ...: No such file or directory").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tnvk {

// The kinds callers must tell apart. Everything else is kOther and is only shown.
enum class ErrorKind {
  kOther,
  kStopped,    // the user stopped the run: passes every layer unchanged
  kNotFound,   // the named file, record or object does not exist
  kConflict,   // the record already exists or the state does not allow the change
  kTimeout,    // a time limit passed
  kClosed,     // the peer closed the stream (end of file where data was due)
  kAmbiguous,  // a name given alone matches more than one record
};

// The one text of a stopped run.
inline constexpr std::string_view kStoppedText = "stopped by user";

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The errno value when the failure came from a system call, else 0.
  int sysErrno() const { return errno_; }
  bool stopped() const { return kind_ == ErrorKind::kStopped; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // "context: message", keeping kind and errno. A stop is passed on unchanged,
  // so that the run ends with exactly "stopped by user".
  Error wrap(std::string_view context) const& {
    Error e = *this;
    return std::move(e).wrap(context);
  }
  Error wrap(std::string_view context) && {
    if (kind_ != ErrorKind::kStopped) {
      message_ = fmt::format("{}: {}", context, message_);
    }
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
};

// std::expected with the error type fixed, and [[nodiscard]] as a type: a
// call whose Result is dropped does not compile (with -Werror), so an error
// cannot vanish by accident. Dropping one on purpose goes through
// ignoreError, which can be found with grep.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> err(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> errf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> unexpected(Error e) {
  return std::unexpected<Error>(std::move(e));
}

inline Error stoppedError() {
  return Error(std::string(kStoppedText), ErrorKind::kStopped);
}

// Wraps the error of a result with context and passes a value through.
template <class T>
Result<T> wrap(Result<T>&& r, std::string_view context) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).wrap(context));
  return std::move(r);
}

// Drops an error on purpose. Grep for `ignoreError` to find every such place.
template <class T>
void ignoreError(const std::expected<T, Error>&) {}

namespace detail {
template <class T>
T unwrap(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void unwrap(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tnvk

// TNVK_TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (which must return a Result), otherwise yields the value.
#define TNVK_TRY(...)                                                               \
  ({                                                                                \
    auto tnvk_try_result_ = (__VA_ARGS__);                                          \
    if (!tnvk_try_result_.has_value())                                              \
      return ::std::unexpected<::tnvk::Error>(std::move(tnvk_try_result_.error())); \
    ::tnvk::detail::unwrap(std::move(tnvk_try_result_));                            \
  })

// TNVK_TRY_CTX(expr, context...): as TNVK_TRY, wrapping the error with a
// formatted context first.
#define TNVK_TRY_CTX(expr, ...)                                                  \
  ({                                                                             \
    auto tnvk_try_result_ = (expr);                                              \
    if (!tnvk_try_result_.has_value())                                           \
      return ::std::unexpected<::tnvk::Error>(                                   \
          std::move(tnvk_try_result_.error()).wrap(::fmt::format(__VA_ARGS__))); \
    ::tnvk::detail::unwrap(std::move(tnvk_try_result_));                         \
  })
