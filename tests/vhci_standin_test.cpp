#include "vhci_standin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>

static std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(VhciStandinSmoke, AttachDetach) {
    VhciTestRoot root;
    VhciStandin st(root.path());
    if (!st.ok()) GTEST_SKIP() << st.why();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FILE *f = fopen(st.attachPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d %d %d %d", 2, sv[0], 65538, 3);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(st.portStatus(2), 6);
    std::cout << slurp(st.statusPath()).substr(0, 200);
    f = fopen(st.attachPath().c_str(), "w");
    fprintf(f, "%d %d %d %d", 2, sv[0], 65538, 3);
    EXPECT_NE(fclose(f), 0);
    EXPECT_EQ(errno, EBUSY);
    close(sv[0]);
    f = fopen(st.detachPath().c_str(), "w");
    fprintf(f, "%d", 2);
    EXPECT_EQ(fclose(f), 0);
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    EXPECT_EQ(st.portStatus(2), 4);
}
