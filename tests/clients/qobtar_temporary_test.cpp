// The one way qobtar makes a file under a temporary name and puts it in
// place: named beside the final name, placed whole or not at all, and
// discarded from another thread (the watchdog's) while the thread that
// writes it is busy, without ever losing the earlier file.
#include "files/temporary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A directory of the test's own, removed with what is in it.
class Scratch
{
  public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "qobtar-temporary-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const
    {
        return path_;
    }

  private:
    fs::path path_;
};

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The temporaries left in DIRECTORY.
std::vector<std::string> leftovers(const fs::path &directory)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind(".qobtar-", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

TEST(Temporary, NamedBesideTheFinalNameShortWhateverItsLength)
{
    fs::path final = fs::path("some/dir") / std::string(200, 'x');
    fs::path name = Temporary::name_beside(final);
    EXPECT_EQ(name.parent_path(), fs::path("some/dir"));
    std::string leaf = name.filename().string();
    ASSERT_EQ(leaf.size(), 16u);
    EXPECT_EQ(leaf.substr(0, 8), ".qobtar-");
    EXPECT_NE(Temporary::name_beside(final), name);
    EXPECT_EQ(Temporary::name_beside("plain").parent_path(), fs::path());
}

// Made from the current directory and from a directory's descriptor: the
// file is new, placed over the earlier one only by place(), and the name
// is placed in the directory the descriptor holds even once its path
// names another.
TEST(Temporary, PlacesTheWholeFileOverTheEarlierOneAndOnlyThen)
{
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "from a directory's descriptor" : "from the current directory");
        Scratch scratch;
        fs::path directory = scratch.path() / "dir";
        fs::create_directory(directory);
        fs::path final = directory / "file";
        write_file(final, "earlier");
        int at = relative ? open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
        ASSERT_TRUE(!relative || at >= 0);
        Temporary temporary;
        int fd =
            temporary.create(relative ? fs::path("file") : final, O_WRONLY | O_CLOEXEC, 0644, at);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, "new", 3), 3);
        close(fd);
        EXPECT_EQ(read_file(final), "earlier");
        EXPECT_EQ(leftovers(directory).size(), 1u);
        fs::path moved = scratch.path() / "moved";
        if (relative) {
            // The path now names another directory: the rename stays in
            // the one the descriptor holds.
            fs::rename(directory, moved);
            fs::create_directory(directory);
        }
        Result placed = temporary.place();
        ASSERT_TRUE(placed) << placed.text();
        fs::path where = relative ? moved : directory;
        EXPECT_EQ(read_file(where / "file"), "new");
        EXPECT_TRUE(leftovers(where).empty());
        EXPECT_TRUE(temporary.name().empty());
        if (relative) {
            EXPECT_TRUE(fs::is_empty(directory));
            close(at);
        }
    }
}

// The watchdog's discard while the writing thread holds the file open and
// writes on: the temporary goes, the earlier file stays, and the writer's
// place() afterwards changes nothing. Raced a thousand times against a
// writer that makes and places one file after another: the final file is
// always one whole version, and nothing is ever left behind.
TEST(Temporary, DiscardFromAnotherThreadLeavesTheEarlierFileWhole)
{
    Scratch scratch;
    fs::path final = scratch.path() / "archive";
    write_file(final, "earlier");
    {
        Temporary temporary;
        int fd = temporary.create(final, O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "half", 4), 4);
        std::thread watchdog([&] { temporary.discard(); });
        watchdog.join();
        EXPECT_TRUE(leftovers(scratch.path()).empty());
        ASSERT_EQ(write(fd, " more", 5), 5); // the writer carries on, unknowing
        close(fd);
        EXPECT_TRUE(temporary.place());
        EXPECT_EQ(read_file(final), "earlier");
    }

    const std::string whole(4096, 'w');
    std::atomic<bool> done{false};
    Temporary temporary;
    std::thread watchdog([&] {
        while (!done) {
            temporary.discard();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 1000; ++round) {
        int fd = temporary.create(final, O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ssize_t wrote = write(fd, whole.data(), whole.size());
        close(fd);
        ASSERT_EQ(wrote, static_cast<ssize_t>(whole.size()));
        ASSERT_TRUE(temporary.place());
        std::string now = read_file(final);
        ASSERT_TRUE(now == "earlier" || now == whole) << "a part: " << now.size() << " bytes";
        write_file(final, "earlier");
    }
    done = true;
    watchdog.join();
    EXPECT_TRUE(leftovers(scratch.path()).empty());
}

// A file moved aside (a directory is to take its name) comes back over an
// empty directory made meanwhile, but never over one that holds anything.
TEST(Temporary, MovedAsideComesBackOverAnEmptyDirectoryOnly)
{
    Scratch scratch;
    fs::path path = scratch.path() / "name";
    write_file(path, "file");
    Temporary aside;
    ASSERT_TRUE(aside.move_aside(path));
    EXPECT_FALSE(fs::exists(path));
    fs::create_directory(path);
    ASSERT_TRUE(aside.place());
    EXPECT_EQ(read_file(path), "file");

    ASSERT_TRUE(aside.move_aside(path));
    fs::create_directory(path);
    write_file(path / "inside", "kept");
    Result placed = aside.place();
    EXPECT_FALSE(placed);
    EXPECT_NE(placed.text().find("a directory of that name is in the way"), std::string::npos)
        << placed.text();
    EXPECT_EQ(read_file(path / "inside"), "kept");
    EXPECT_EQ(leftovers(scratch.path()).size(), 1u); // still there to discard
    aside.discard();
    EXPECT_TRUE(leftovers(scratch.path()).empty());

    errno = 0;
    EXPECT_FALSE(aside.move_aside(scratch.path() / "missing"));
    EXPECT_EQ(errno, ENOENT);
}

// A name reserved for someone else to make: discard removes what was made
// under it; forget leaves a file it never made.
TEST(Temporary, ReservedNameDiscardedOrForgotten)
{
    Scratch scratch;
    fs::path final = scratch.path() / "member";
    Temporary temporary;
    temporary.reserve(final);
    std::string name = temporary.name();
    EXPECT_FALSE(fs::exists(name));
    write_file(name, "made by libarchive");
    temporary.discard();
    EXPECT_FALSE(fs::exists(name));

    temporary.reserve(final);
    name = temporary.name();
    write_file(name, "someone else's");
    temporary.forget();
    temporary.discard();
    EXPECT_TRUE(fs::exists(name));
}

// Named from a directory's descriptor, every step stays in that directory
// when its path is swapped for a link to another: a link made in place of
// an entry, the entry moved aside and put back, the leftovers removed.
TEST(Temporary, NamedFromTheDirectoryHeldWhateverItsPathBecomes)
{
    Scratch scratch;
    fs::path real = scratch.path() / "real", elsewhere = scratch.path() / "elsewhere";
    fs::create_directory(real);
    fs::create_directory(elsewhere);
    int held = open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::rename(real, scratch.path() / "moved");
    fs::create_directory_symlink(elsewhere, real);
    fs::path final = real / "link";

    Temporary temporary;
    ASSERT_EQ(
        temporary.make(final, held,
                       [](int at, const char *leaf) { return symlinkat("target", at, leaf); }),
        0);
    EXPECT_EQ(temporary.leaf(), fs::path(temporary.name()).filename().string());
    ASSERT_TRUE(temporary.place());
    EXPECT_EQ(fs::read_symlink(scratch.path() / "moved" / "link"), "target");

    write_file(scratch.path() / "moved" / "entry", "earlier");
    Temporary aside;
    ASSERT_TRUE(aside.move_aside(real / "entry", held));
    EXPECT_FALSE(fs::exists(scratch.path() / "moved" / "entry"));
    ASSERT_TRUE(aside.place());
    EXPECT_EQ(read_file(scratch.path() / "moved" / "entry"), "earlier");

    temporary.reserve(real / "member", held);
    write_file(scratch.path() / "moved" / temporary.leaf(), "made by libarchive");
    temporary.discard();
    EXPECT_TRUE(leftovers(scratch.path() / "moved").empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    close(held);
}

} // namespace
