// Directories below the one extracted into, reached from it without
// following a symbolic link anywhere on the way: whatever else changes the
// tree meanwhile, what is made in one stays inside.
#pragma once

#include "core/handle.h"
#include "core/result.h"

#include <filesystem>
#include <string>

class Beneath
{
  public:
    // ROOT: the directory everything stays below, open (O_PATH will do).
    explicit Beneath(Fd root);

    int root() const
    {
        return root_.get();
    }

    // DIRECTORY, relative, with neither ".." nor "." nor empty components,
    // opened O_PATH into OPENED. With MAKE a missing directory on the way
    // is made, and an entry of another kind in its place (not a symbolic
    // link) is replaced by one, as libarchive does. A symbolic link on the
    // way fails.
    Result open(const std::filesystem::path &directory, bool make, Fd &opened);

  private:
    // One call for the whole path where the kernel has openat2; -1 where
    // it fails, for the walk to find out why.
    int resolve(const std::filesystem::path &directory);

    Fd root_;
    bool openat2_ = true; // until the kernel (or a filter) refuses it
};
