// What a step of a job came to: a status, and text for the user.
#pragma once

#include <string>
#include <utility>

// The exit status: the worst outcome seen.
enum class Status { ok = 0, member_failed = 1, cannot_open = 2 };

inline Status worse(Status a, Status b)
{
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

// A success says nothing, or warns (the step was done, and TEXT is worth
// telling); a failure says why in TEXT.
class Result
{
  public:
    Result() = default;
    static Result failure(std::string why, Status status = Status::member_failed)
    {
        return Result(status, std::move(why));
    }
    static Result warning(std::string what)
    {
        return Result(Status::ok, std::move(what));
    }

    bool ok() const
    {
        return status_ == Status::ok;
    }
    explicit operator bool() const
    {
        return ok();
    }
    Status status() const
    {
        return status_;
    }
    // Why it failed, or the warning; empty for a plain success.
    const std::string &text() const
    {
        return text_;
    }

  private:
    Result(Status status, std::string text) : status_(status), text_(std::move(text)) {}

    Status status_ = Status::ok;
    std::string text_;
};
