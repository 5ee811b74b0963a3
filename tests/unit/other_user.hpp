// Files as another user meets them. Root writes into every folder whatever its mode, so a folder a
// user cannot write is tested as `nobody`: for the scope, this thread's file-system user and group
// become nobody's, which drops root's file-system powers for the thread (the kernel checks files
// against the file-system ids only), and threads started from it meanwhile inherit them. The rest
// of the process stays root. Only root can switch; `active` says whether it did.
#pragma once
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/fsutil.hpp"

namespace vytest {

// nobody's ids, or -1 when the test cannot hand files to another user (not root).
inline uid_t nobodyUid() {
    if (::geteuid() != 0) return static_cast<uid_t>(-1);
    struct passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}
inline gid_t nobodyGid() {
    struct passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_gid : static_cast<gid_t>(-1);
}

struct AsNobody {
    bool active = false;
    AsNobody() {
        const uid_t uid = nobodyUid();
        if (uid == static_cast<uid_t>(-1)) return;
        ::setfsgid(nobodyGid());
        ::setfsuid(uid);
        active = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
        EXPECT_TRUE(active) << "setfsuid to nobody";
    }
    ~AsNobody() {
        if (!active) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
};

// A folder under /tmp that every user can reach (0755), removed at the end: the test's own
// temporary folders are closed to other users, and nobody would be refused on the way there
// instead of at the folder under test.
struct ReachableFolder {
    std::string path;
    ReachableFolder() {
        char tmpl[] = "/tmp/vy-other-user-XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        path = tmpl;
        EXPECT_EQ(::chmod(tmpl, 0755), 0);
    }
    ~ReachableFolder() { fsutil::removeTree(path); }
    ReachableFolder(const ReachableFolder&) = delete;
    ReachableFolder& operator=(const ReachableFolder&) = delete;
};

}  // namespace vytest
