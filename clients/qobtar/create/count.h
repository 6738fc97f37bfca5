// The bytes a create will archive, counted ahead of the work by a walk of
// its own, for the display's bar over the whole job.
#pragma once

#include "core/handle.h"
#include "core/pipeline.h"
#include "core/settings.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The walk runs on a thread of its own and holds two descriptors: where it
// started and the directory being listed. It gives up, saying nothing, on
// an interrupt, a shortage of descriptors or an error it cannot pass over,
// and ends with its owner: the job never waits for it, and where it has not
// finished the bar stays the member's.
class Count
{
  public:
    // Counts the operands of SETTINGS from the current directory, leaving
    // out the files SKIP names (the archive's own); TOTAL is called on the
    // count's thread with the bytes of regular files once they are all
    // counted.
    Count(const Settings &settings, std::vector<struct stat> skip,
          std::function<void(int64_t)> total);
    ~Count()
    {
        crew_.stop();
    }
    Count(const Count &) = delete;
    Count &operator=(const Count &) = delete;

  private:
    void run();
    // Adds the bytes at PATH (from where the walk started), shown as NAME;
    // false when the count is given up.
    bool tree(const std::string &path, const std::string &name, int64_t &bytes);
    bool skipped(const struct stat &st);

    const std::vector<Operand> operands_;
    const std::vector<std::string> excludes_;
    const std::vector<struct stat> skip_;
    const std::function<void(int64_t)> total_;
    Fd start_;
    std::set<std::pair<dev_t, ino_t>> linked_; // files of more than one name
    // Last: its thread is gone before what it uses.
    pipeline::Crew crew_;
};
