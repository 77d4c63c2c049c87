#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "status/StatusCodes.h"

namespace velka {

// What an operation gives back: its value, or the status code it failed with. The caller copies
// Status() into the request's status; a failure never carries StatusCode::Success.
template <typename T = void>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(StatusCode failure) : failure_(failure) { assert(failure != StatusCode::Success); }

    bool Succeeded() const { return value_.has_value(); }
    explicit operator bool() const { return Succeeded(); }
    StatusCode Status() const { return value_ ? StatusCode::Success : failure_; }

    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return *std::move(value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    // The value, or fallback when the operation failed.
    template <typename U>
    T value_or(U&& fallback) const& {
        return value_.value_or(std::forward<U>(fallback));
    }

  private:
    std::optional<T> value_;
    StatusCode failure_ = StatusCode::Exception;
};

// An operation that gives nothing but its status.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result(StatusCode status) : status_(status) {}

    bool Succeeded() const { return status_ == StatusCode::Success; }
    explicit operator bool() const { return Succeeded(); }
    StatusCode Status() const { return status_; }

  private:
    StatusCode status_;
};

using Outcome = Result<void>;

}  // namespace velka
