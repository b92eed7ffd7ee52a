// Stops a file system dead, as a power cut would: after DELAY_MS
// milliseconds it tells the file system mounted at MOUNT_POINT that it is
// going down, without writing out its log, so that what the disk holds is
// what had reached it at that moment and nothing after. Every later read or
// write on that file system fails until it is unmounted and mounted again.
//
//   shut_down MOUNT_POINT [DELAY_MS]
//
// Exit status 0 once the file system is down; 1, with the system's reason,
// when it refused (a file system without the call, or no root).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The going-down call of ext4, xfs, btrfs and f2fs: one number, which the
// system's headers name after one file system or another, or not at all.
constexpr unsigned long going_down = _IOR('X', 125, std::uint32_t);
// Down at once: neither the data nor the log is written out first.
constexpr std::uint32_t without_log_flush = 0x2;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: shut_down MOUNT_POINT [DELAY_MS]\n");
        return 2;
    }
    long delay_ms = 0;
    if (argc == 3) {
        char* end = nullptr;
        delay_ms = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || delay_ms < 0) {
            std::fprintf(stderr, "shut_down: DELAY_MS must be a whole number, not %s\n", argv[2]);
            return 2;
        }
    }
    const int directory = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        std::fprintf(stderr, "shut_down: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    timespec delay{delay_ms / 1000, (delay_ms % 1000) * 1000000};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    std::uint32_t how = without_log_flush;
    if (::ioctl(directory, going_down, &how) != 0) {
        std::fprintf(stderr, "shut_down: %s can't be shut down: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    ::close(directory);
    return 0;
}
