// Error values.  Every operation that can fail returns a Status (or a
// Result<T> carrying either a value or a non-OK Status); nothing throws
// across module boundaries.
//
// A Status has a message (the text an operator sees, the "%v" form), an
// optional operating-system error number (which the entry point turns into
// the exit status), a coarse Code for callers that branch on the kind of
// failure, and an optional wrapped cause (the "%w" form: the message already
// contains the cause's text, and the cause stays reachable for inspection).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace bm {

// [[nodiscard]]: an ignored error is a compile-time warning; where dropping
// one is right, say so with IgnoreError() (or a (void) cast and a comment).
class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk = 0,
    kError,    // anything without a more specific kind
    kInvalid,  // malformed input
    kNotFound,
    kClosed,  // the object or queue was closed
    kTimeout,
    kUnsupported,
    kOsError,        // carries an errno value in os_errno()
    kAlreadyExists,  // already open, already present, already in use
    kLimitReached,   // a table or count is at its cap
    kWrongType,      // an argument of the wrong kind (e.g. endpoint vs bind)
  };

  // OK.
  Status() = default;
  static Status OK() { return Status(); }

  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }
  static Status Invalid(std::string msg) { return Status(Code::kInvalid, std::move(msg)); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status Closed(std::string msg) { return Status(Code::kClosed, std::move(msg)); }
  static Status Timeout(std::string msg) { return Status(Code::kTimeout, std::move(msg)); }
  static Status Unsupported(std::string msg) { return Status(Code::kUnsupported, std::move(msg)); }
  static Status AlreadyExists(std::string msg) {
    return Status(Code::kAlreadyExists, std::move(msg));
  }
  static Status LimitReached(std::string msg) {
    return Status(Code::kLimitReached, std::move(msg));
  }
  static Status WrongType(std::string msg) { return Status(Code::kWrongType, std::move(msg)); }
  // An operating-system error: `err` is the errno value; the message defaults
  // to strerror(err), optionally prefixed by `context` and ": ".
  static Status Os(int err, const std::string& context = "");
  // An operating-system error code returned by a mode to become the process
  // exit status; it prints nothing.
  static Status ExitCode(int code);
  // "msg" + cause.message(), keeping `cause` reachable through cause().
  static Status Wrap(std::string msg, const Status& cause);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return msg_; }
  // errno value for kOsError, 0 otherwise.
  int os_errno() const { return errno_; }
  // True for a Status made by ExitCode().
  bool is_exit_code() const { return exit_code_; }
  // The wrapped cause, or nullptr.
  const Status* cause() const { return cause_.get(); }
  // Same as message(); reads naturally in log formatting.
  const std::string& ToString() const { return msg_; }
  // Marks an error as deliberately not handled.
  void IgnoreError() const {}

 private:
  Status(Code c, std::string msg) : code_(c), msg_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string msg_;
  int errno_ = 0;
  bool exit_code_ = false;
  std::shared_ptr<const Status> cause_;
};

// Aborts the process: value() of a Result that holds an error.
[[noreturn]] void DieOnBadResultAccess(const Status& st);

// Either a value or a non-OK Status.  Reading the value of an error aborts
// (a programming error, like dereferencing a null pointer): test ok() first.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("Result built from an OK status without a value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }

 private:
  T& Checked() {
    if (!value_.has_value()) [[unlikely]]
      DieOnBadResultAccess(status_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) [[unlikely]]
      DieOnBadResultAccess(status_);
    return *value_;
  }

  Status status_;
  std::optional<T> value_;
};

// Formats like printf into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bm

// Propagates a non-OK Status from an expression.
#define BM_RETURN_IF_ERROR(expr)     \
  do {                               \
    ::bm::Status _bm_st = (expr);    \
    if (!_bm_st.ok()) return _bm_st; \
  } while (0)
