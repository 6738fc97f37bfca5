/*
 * Turns an archive entry into one line of a verbose listing, put together from the mode string,
 * the owner and group, the size or device numbers, the local time and the name. The column width
 * lives in the LongListing object and carries over from call to call, so one object should serve a
 * whole listing.
 */
#include "formats/listing.h"

#include <ctime>

std::string mode_string(archive_entry *entry)
{
    mode_t mode = archive_entry_mode(entry);
    char type = '?';
    // Tested before the file type, which would otherwise show a hard link as the kind of file the
    // entry records.
    if (archive_entry_hardlink(entry)) {
        type = 'h';
    } else {
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            type = '-';
            break;
        case AE_IFDIR:
            type = 'd';
            break;
        case AE_IFLNK:
            type = 'l';
            break;
        case AE_IFCHR:
            type = 'c';
            break;
        case AE_IFBLK:
            type = 'b';
            break;
        case AE_IFIFO:
            type = 'p';
            break;
        case AE_IFSOCK:
            type = 's';
            break;
        }
    }
    std::string s(10, '-');
    s[0] = type;
    const char rwx[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i))
            s[1 + i] = rwx[i];
    // The set-id and sticky bits share the execute columns, in upper case where execute is off:
    // 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
    if (mode & 04000)
        s[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000)
        s[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000)
        s[9] = (mode & 0001) ? 't' : 'T';
    return s;
}

std::string LongListing::line(archive_entry *entry, const std::string &name)
{
    const char *uname = numeric_ ? nullptr : archive_entry_uname(entry);
    const char *gname = numeric_ ? nullptr : archive_entry_gname(entry);
    // A missing or empty name falls back to the number.
    std::string user = uname && *uname ? uname : std::to_string(archive_entry_uid(entry));
    std::string group = gname && *gname ? gname : std::to_string(archive_entry_gid(entry));

    std::string size;
    auto type = archive_entry_filetype(entry);
    if ((type == AE_IFCHR || type == AE_IFBLK) && !archive_entry_hardlink(entry))
        size = std::to_string(archive_entry_rdevmajor(entry)) + "," +
               std::to_string(archive_entry_rdevminor(entry));
    else
        size = std::to_string(archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);

    time_t mtime = archive_entry_mtime(entry);
    struct tm local;
    char when[64] = "";
    if (localtime_r(&mtime, &local))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);

    // The two 1s are the slash and the space before the size: root/root with size 0 makes 11, so 8
    // spaces are added at width 19.
    size_t pad = user.size() + 1 + group.size() + 1 + size.size();
    // Widening first keeps the unsigned width_ - pad below from wrapping round.
    if (pad > width_)
        width_ = pad;
    std::string out = mode_string(entry) + " " + user + "/" + group + " ";
    out.append(width_ - pad, ' ');
    out += size + " " + when + " " + name;
    if (const char *target = archive_entry_hardlink(entry))
        out += std::string(" link to ") + target;
    else if (const char *target = archive_entry_symlink(entry); type == AE_IFLNK && target)
        out += std::string(" -> ") + target;
    return out;
}
