#include "formats/limits.h"

#include <clocale>
#include <ctime>
#include <limits>
#include <sys/types.h>
#include <unistd.h>

namespace
{

constexpr int64_t unlimited = std::numeric_limits<int64_t>::max();
constexpr int64_t odc_max = (int64_t(1) << 33) - 1;   // 11 octal digits
constexpr int64_t odc_short = (int64_t(1) << 18) - 1; // 6 octal digits

// Each row was measured by writing the value with libarchive and reading
// it back. Tar is written as pax where ustar does not suffice, which
// holds all of it (times to the second). Zip's times are the 32-bit Unix
// time of its extended timestamp: libarchive reads it unsigned and
// Info-ZIP signed, so only 1970 to 2038 comes back the same from both
// (DOS time alone would be 1980 to 2107 in steps of two seconds).
// libarchive's 7z writer has no owners and no device numbers, reads a
// time before 1970 back as 1970, and stores names as UTF-16. cpio is
// POSIX odc: octal fields of 11 digits for times and sizes, 6 for owners
// and device numbers.
const FormatLimits tar_limits = {
    "tar", std::numeric_limits<int64_t>::min(), unlimited, unlimited, unlimited, unlimited, true,
    true};
const FormatLimits zip_limits = {"zip", 0, INT32_MAX, UINT32_MAX, unlimited, -1, false, true};
const FormatLimits sevenzip_limits = {"7z", 0, unlimited, -1, unlimited, -1, false, false};
const FormatLimits cpio_limits = {"cpio", 0, odc_max, odc_short, odc_max, odc_short, true, true};

std::string date(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char text[64];
    if (!gmtime_r(&t, &tm) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm))
        return std::to_string(seconds);
    return text;
}

void add(std::string &lost, const std::string &what)
{
    if (!lost.empty())
        lost += "; ";
    lost += what;
}

} // namespace

const FormatLimits &limits_for(int archive_format)
{
    switch (archive_format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
        return zip_limits;
    case ARCHIVE_FORMAT_7ZIP:
        return sevenzip_limits;
    case ARCHIVE_FORMAT_CPIO:
        return cpio_limits;
    default:
        return tar_limits;
    }
}

LimitCheck::LimitCheck(int archive_format) : limits_(limits_for(archive_format)) {}

std::string LimitCheck::fit(archive_entry *entry, bool &omit)
{
    const FormatLimits &f = limits_;
    const std::string in = std::string(" out of range for ") + f.name;
    std::string lost;
    omit = false;
    mode_t type = archive_entry_filetype(entry);

    if (!f.any_name_bytes && name_is_not_text(entry)) {
        omit = true;
        return std::string("name is not UTF-8, which ") + f.name + " needs; not added";
    }
    if (type == AE_IFREG && archive_entry_size(entry) > f.max_size) {
        omit = true;
        return "size " + std::to_string(archive_entry_size(entry)) + in + " (at most " +
               std::to_string(f.max_size) + " bytes); not added";
    }
    if (type == AE_IFCHR || type == AE_IFBLK) {
        if (f.max_device < 0) {
            omit = true;
            return std::string(f.name) + " holds no device numbers; not added";
        }
        if (static_cast<int64_t>(archive_entry_rdev(entry)) > f.max_device) {
            omit = true;
            return "device number " + std::to_string(archive_entry_rdevmajor(entry)) + "," +
                   std::to_string(archive_entry_rdevminor(entry)) + in + "; not added";
        }
    }

    if (archive_entry_mtime_is_set(entry)) {
        int64_t mtime = archive_entry_mtime(entry);
        int64_t held = mtime < f.earliest ? f.earliest : mtime > f.latest ? f.latest : mtime;
        if (held != mtime) {
            std::string range = f.latest == unlimited ? "from " + date(f.earliest)
                                                      : date(f.earliest) + " to " + date(f.latest);
            add(lost, "modification time " + date(mtime) + in + " (" + range + " UTC); stored as " +
                          date(held));
            archive_entry_set_mtime(entry, held, 0);
        }
    }

    int64_t uid = archive_entry_uid(entry), gid = archive_entry_gid(entry);
    if (f.max_id < 0) {
        // Whoever extracts the member owns it: lost only where that is
        // not who owns it now.
        if (uid != static_cast<int64_t>(geteuid()) || gid != static_cast<int64_t>(getegid()))
            add(lost, "owner " + std::to_string(uid) + ":" + std::to_string(gid) + " not held (" +
                          f.name + " stores no owners)");
    } else {
        const char *kinds[] = {"uid", "gid"};
        int64_t ids[] = {uid, gid};
        for (int i = 0; i < 2; ++i) {
            if (ids[i] <= f.max_id)
                continue;
            add(lost, std::string(kinds[i]) + " " + std::to_string(ids[i]) + in + " (0 to " +
                          std::to_string(f.max_id) + "); stored as " + std::to_string(f.max_id));
            if (i == 0)
                archive_entry_set_uid(entry, f.max_id);
            else
                archive_entry_set_gid(entry, f.max_id);
        }
    }

    if (!f.hard_links && type != AE_IFDIR && archive_entry_nlink(entry) > 1) {
        const char *name = archive_entry_pathname(entry);
        auto key = std::make_pair(static_cast<int64_t>(archive_entry_dev(entry)),
                                  static_cast<int64_t>(archive_entry_ino64(entry)));
        auto found = first_names_.emplace(key, name ? name : "");
        if (!found.second)
            add(lost, "hard link to '" + found.first->second + "' stored as a separate copy (" +
                          f.name + " holds no hard links)");
    }
    return lost;
}

bool name_is_not_text(archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    return name && *name && !archive_entry_pathname_utf8(entry);
}

RawNames::RawNames(bool active)
{
    if (!active)
        return;
    locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (c == static_cast<locale_t>(0))
        return;
    previous_ = uselocale(c);
}

RawNames::~RawNames()
{
    if (!previous_)
        return;
    locale_t c = uselocale(static_cast<locale_t>(previous_));
    freelocale(c);
}
