// Waits until no file system holds the block device DEVICE any more, at most
// SECONDS seconds. An unmount returns once the mount is gone, but the file
// system may hold its device a while longer, and a mount of the device in
// that while would find the old one, still shut down, instead of reading
// the disk anew.
//
//   wait_released DEVICE SECONDS
//
// Exit status 0 once the device is free; 1 when it is still held after
// SECONDS seconds, or can't be opened at all.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: wait_released DEVICE SECONDS\n");
        return 2;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    for (;;) {
        // A block device opened with O_EXCL is refused (EBUSY) while a file
        // system holds it.
        const int device = ::open(argv[1], O_RDONLY | O_EXCL | O_CLOEXEC);
        if (device >= 0) {
            ::close(device);
            return 0;
        }
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "wait_released: %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
