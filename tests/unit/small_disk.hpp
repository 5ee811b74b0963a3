// A small tmpfs mounted at a folder for a test's life, or nothing when mounting is not allowed
// (not root, no tmpfs): full-disk cases of the stores.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

struct SmallDisk {
    std::string path;
    bool mounted = false;
    explicit SmallDisk(std::string at, const char* size = "size=64k") : path(std::move(at)) {
        if (::geteuid() != 0) return;
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Fills what is left with one file, a page at a time and then a byte at a time.
    void fill() {
        int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string page(4096, 'f');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
};
