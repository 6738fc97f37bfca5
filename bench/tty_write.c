/* The floor for any display run: open the controlling terminal, read its
 * size and write as many bytes as qobview's update does, in one call. */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

static char bytes[132];

int main(void)
{
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct winsize size;
    ioctl(fd, TIOCGWINSZ, &size);
    for (unsigned i = 0; i < sizeof bytes; i++)
        bytes[i] = ' ';
    bytes[0] = '\r';
    return write(fd, bytes, sizeof bytes) != sizeof bytes;
}
