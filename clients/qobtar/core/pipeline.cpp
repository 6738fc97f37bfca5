/*
 * Runs worker threads and turns whatever goes wrong in them into one error value their owner can
 * read. Each body runs inside a wrapper that catches what escapes it; a failure or a cancel sets
 * its state under mutex_, then wakes the waits on changed_. The thread list has no lock, so
 * starting, joining and stopping belong to the owner's thread.
 */
#include "core/pipeline.h"

#include "core/signals.h"

#include <cstring>
#include <new>
#include <system_error>

namespace pipeline
{

Error error_of(int errno_value, std::string text)
{
    if (text.empty())
        text = strerror(errno_value);
    return Error{errno_value, std::move(text)};
}

Error Crew::start(std::function<void()> body)
{
    auto run = [this, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            fail_by_exception();
        }
    };
    try {
        signals::SignalsBlocked blocked;
        // A new thread inherits its creator's signal mask, so the block must still be in force
        // here.
        threads_.emplace_back(std::move(run));
    } catch (const std::system_error &e) {
        // An Error numbered 0 reads as no error, so a code of 0 becomes EAGAIN.
        int number = e.code().value() ? e.code().value() : EAGAIN;
        Error error = error_of(number, "Cannot start a thread: " + std::string(strerror(number)));
        fail(error);
        return error;
    } catch (const std::bad_alloc &) {
        Error error = error_of(ENOMEM, "Cannot start a thread: " + std::string(strerror(ENOMEM)));
        fail(error);
        return error;
    }
    return {};
}

Crew::Crew(Interrupts interrupts) : interrupts_(interrupts)
{
    // Room for the text of a refused allocation, made while memory is to be
    // had: the thread that fails may not get any.
    error_.text.reserve(64);
}

void Crew::fail_by_exception() noexcept
{
    try {
        try {
            throw;
        } catch (const std::bad_alloc &) {
            // Leaves the inner try for the outer handler, as does a bad_alloc thrown while
            // building the text below.
            throw;
        } catch (const std::exception &e) {
            fail(error_of(EIO, e.what()));
        } catch (...) {
            fail(error_of(EIO, "unexpected failure in a worker thread"));
        }
    } catch (...) {
        // Out of memory, or out of memory while saying why: the reserved
        // text holds it.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) {
                error_.number = ENOMEM;
                error_.text.assign(strerror(ENOMEM));
            }
            cancelled_ = true;
        }
        changed_.notify_all();
    }
}

void Crew::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool Crew::cancelled_locked() const
{
    return cancelled_ || (interrupts_ == Interrupts::cancel && signals::interrupted());
}

bool Crew::cancelled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_locked();
}

void Crew::fail(Error error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_)
            error_ = std::move(error);
        cancelled_ = true;
    }
    changed_.notify_all();
}

// Stays empty after a plain cancel or a signal, so empty does not prove the work was completed.
Error Crew::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Crew::join()
{
    for (std::thread &thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}

void Crew::stop()
{
    // Must precede the join: a thread waiting on a full queue might otherwise never return.
    // Nothing clears cancelled_ afterwards.
    cancel();
    join();
}

} // namespace pipeline
