// tolmd's confinement beneath its root, for both ways of resolving a path:
// the same table of paths must give the same answers, and nothing outside
// the root may change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "RootedFs.h"
#include "harness.h"

namespace tolmtest {
namespace {

using tolm::RootedFs;

void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

class RootedFsTest : public ::testing::TestWithParam<RootedFs::Confinement> {
protected:
    void SetUp() override {
        root = makeTempDir("tolm-confine");
        outside = makeTempDir("tolm-outside");
        sh("cd " + root +
           " && mkdir -p dir/sub && echo data > dir/file && "
           "ln -s dir inner && ln -s ../file dir/sub/up && ln -s " +
           outside +
           " abs && "
           "ln -s .. parent && ln -s dir/../.. sneaky && ln -s loop loop && ln -s missing dangling "
           "&& "
           "ln -s /proc/self/root magic && ln -s " +
           root + "/dir absinside");
        sh("echo keep > " + outside + "/keep");
        std::string error;
        if (GetParam() == RootedFs::Confinement::kKernel &&
            RootedFs::open(root, &error)->confinement() != RootedFs::Confinement::kKernel) {
            GTEST_SKIP() << "openat2() is not available here (as under qemu-user)";
        }
        fs = RootedFs::open(root, &error, GetParam());
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->confinement(), GetParam());
    }
    void TearDown() override { sh("rm -rf " + root + " " + outside); }

    std::string p(const std::string& rel) { return root + "/" + rel; }

    std::string root, outside;
    std::unique_ptr<RootedFs> fs;
};

TEST_P(RootedFsTest, QueriesAnswerInsideAndRefuseWhatLeaves) {
    struct Case {
        std::string path;
        int err;     // 0: answered
        bool isDir;  // the answer when answered
        bool exists;
    };
    const Case cases[] = {
        {p("dir"), 0, true, true},
        {p("dir/file"), 0, false, true},
        {p("inner/file"), 0, false, true},  // relative symlink inside
        {p("dir/sub/up"), 0, false, true},  // symlink through ".." inside
        {p("dir/sub/../file"), 0, false, true},
        {p(""), 0, true, true},
        {p("missing"), 0, false, false},
        {p("dir/file/below"), 0, false, false},  // a file in the middle
        {p("dangling"), 0, false, false},
        {p(".."), EACCES, false, false},
        {p("dir/../../x"), EACCES, false, false},
        {p("abs"), EACCES, false, false},       // absolute symlink out
        {p("abs/keep"), EACCES, false, false},  // symlinked directory in the middle
        {p("parent/x"), EACCES, false, false},  // relative symlink out
        {p("sneaky"), EACCES, false, false},
        {p("absinside"), EACCES, false, false},  // absolute even though it points inside
        {p("magic/etc"), EACCES, false, false},
        {p("loop"), ELOOP, false, false},
        {outside + "/keep", EACCES, false, false},
        {root + "x/y", EACCES, false, false},
        {"relative/path", EINVAL, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool answer = true;
        errno = 0;
        const bool ok = fs->isDir(c.path.c_str(), &answer);
        if (c.err != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, c.err);
        } else {
            ASSERT_TRUE(ok) << strerror(errno);
            EXPECT_EQ(answer, c.isDir);
            ASSERT_TRUE(fs->exists(c.path.c_str(), &answer));
            EXPECT_EQ(answer, c.exists);
        }
    }
}

TEST_P(RootedFsTest, NothingOutsideChangesThroughAnyOperation) {
    const std::string escapes[] = {p("abs/keep"), p("parent/" + outside.substr(5) + "/keep"),
                                   p("../" + outside.substr(5) + "/keep"), outside + "/keep"};
    for (const auto& e : escapes) {
        SCOPED_TRACE(e);
        errno = 0;
        EXPECT_FALSE(fs->remove(e.c_str()));
        EXPECT_FALSE(fs->mkdir((e + "2").c_str()));
        EXPECT_FALSE(fs->move(p("dir/file").c_str(), e.c_str()));
        EXPECT_FALSE(fs->move(e.c_str(), p("taken").c_str()));
        EXPECT_FALSE(fs->writeTinyFile(e.c_str(), false, "x", 1));
        EXPECT_FALSE(fs->writeTinyFile(e.c_str(), true, "x", 1));
        std::vector<unsigned char> bytes;
        EXPECT_FALSE(fs->readTinyFile(e.c_str(), &bytes, 1000));
        std::vector<std::vector<char>> names;
        EXPECT_FALSE(fs->lsDir((e + "/..").c_str(), &names, 100000));
    }
    std::ifstream keep(outside + "/keep");
    std::string text;
    std::getline(keep, text);
    EXPECT_EQ(text, "keep");
    struct stat st {};
    EXPECT_NE(stat((outside + "/keep2").c_str(), &st), 0);
    EXPECT_NE(stat(p("taken").c_str(), &st), 0);
    EXPECT_EQ(stat(p("dir/file").c_str(), &st), 0);
}

TEST_P(RootedFsTest, OperationsInsideWorkThroughSymlinks) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(fs->readTinyFile(p("inner/file").c_str(), &bytes, 100));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "data\n");
    EXPECT_TRUE(fs->writeTinyFile(p("inner/new").c_str(), true, "ab", 2));
    EXPECT_TRUE(fs->writeTinyFile(p("inner/new").c_str(), false, "xyz", 3)) << strerror(errno);
    ASSERT_TRUE(fs->readTinyFile(p("dir/new").c_str(), &bytes, 100));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
    EXPECT_TRUE(fs->mkdir(p("inner/made").c_str()));
    EXPECT_TRUE(fs->move(p("inner/made").c_str(), p("dir/sub/moved").c_str()));
    std::vector<std::vector<char>> names;
    ASSERT_TRUE(fs->lsDir(p("inner/sub").c_str(), &names, 100000));
    EXPECT_EQ(names.size(), 2u);  // "up" and "moved"
    EXPECT_TRUE(fs->remove(p("dir/sub/moved").c_str()));
    EXPECT_TRUE(fs->remove(p("inner").c_str())) << "removes the symlink, not its target";
    bool answer = false;
    ASSERT_TRUE(fs->isDir(p("dir").c_str(), &answer));
    EXPECT_TRUE(answer);
}

INSTANTIATE_TEST_SUITE_P(BothWays, RootedFsTest,
                         ::testing::Values(RootedFs::Confinement::kKernel,
                                           RootedFs::Confinement::kWalk),
                         [](const ::testing::TestParamInfo<RootedFs::Confinement>& param) {
                             return param.param == RootedFs::Confinement::kKernel ? "Kernel"
                                                                                  : "Walk";
                         });

}  // namespace
}  // namespace tolmtest
