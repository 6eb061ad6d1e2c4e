// Temporary files: nothing left behind, the old file kept until the new one
// is whole, no link followed, and every ending signal cleaned up after.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mmc_common/temp_file.h"
#include "scratch.h"

namespace mmc::common {
namespace {

namespace fs = std::filesystem;

class TempFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.path(name); }
    std::vector<std::string> entries() const { return scratch_.entries(); }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static void put(ReplacingFile& f, const std::string& text) {
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f.stream()), text.size());
    }
    mmc::testing::ScratchDir scratch_{"common"};
    const fs::path dir_ = scratch_.dir();
};

TEST_F(TempFiles, UnnamedLeavesNothing) {
    const int fd = createUnnamedTemp(dir_.string(), "x-");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    char back[3];
    ASSERT_EQ(::pread(fd, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_TRUE(entries().empty());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(createUnnamedTemp(path("missing"), "x-"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempFiles, TempDirFollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_EQ(tempDir(), dir_.string());
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(tempDir(), "/tmp");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// The old file stays whole until commit; then the new one is there, whole,
// with the old one's permissions, and nothing else.
TEST_F(TempFiles, CommitReplacesDiscardKeeps) {
    const std::string target = path("out.sr");
    write(target, "old");
    ::chmod(target.c_str(), 0640);
    {
        ReplacingFile f(target);
        put(f, "new contents");
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(fs::path(f.path()).parent_path(), dir_);
        EXPECT_EQ(fs::path(f.path()).filename().string().rfind(".out.sr.", 0), 0u) << f.path();
        EXPECT_EQ(entries().size(), 2u);
        f.commit();
    }
    EXPECT_EQ(read(target), "new contents");
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.sr"}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    {
        ReplacingFile f(target);
        put(f, "lost");
    } // an error: destroyed without commit
    EXPECT_EQ(read(target), "new contents");
    EXPECT_EQ(entries(), (std::vector<std::string>{"out.sr"}));
    ReplacingFile fresh(path("new.txt"));
    fresh.commit();
    EXPECT_EQ(read(path("new.txt")), "");
}

// Two writers of one target do not share a temporary file; a link at the
// target is replaced, not written through.
TEST_F(TempFiles, UniqueNamesAndNoLinkFollowed) {
    const std::string target = path("page.html");
    ReplacingFile a(target), b(target);
    EXPECT_NE(a.path(), b.path());
    write(path("victim"), "keep me");
    fs::create_symlink(path("victim"), path("link.html"));
    ReplacingFile c(path("link.html"));
    put(c, "page");
    c.commit();
    EXPECT_EQ(read(path("victim")), "keep me");
    EXPECT_FALSE(fs::is_symlink(path("link.html")));
    EXPECT_EQ(read(path("link.html")), "page");
}

TEST_F(TempFiles, DevicesAreWrittenDirectlyAndErrorsNameTheTarget) {
    {
        ReplacingFile null("/dev/null");
        EXPECT_EQ(null.path(), "/dev/null");
        put(null, "gone");
        null.commit();
    }
    EXPECT_TRUE(fs::exists("/dev/null") && fs::is_character_file("/dev/null"));
    const std::pair<std::string, std::string> bad[] = {
        {path("no/such/dir/x.sr"), path("no/such/dir/x.sr") + ": cannot create a file in " + path("no/such/dir") +
                                       ": No such file or directory"},
        {dir_.string(), dir_.string() + ": is a directory"},
    };
    for (const auto& [target, message] : bad) {
        try {
            ReplacingFile f(target);
            ADD_FAILURE() << "made " << f.path();
        } catch (const TempFileError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Written, then the folder goes: the rename fails and says so.
    const std::string gone = path("sub");
    fs::create_directory(gone);
    ReplacingFile f(gone + "/x.sr");
    fs::remove(f.path());
    fs::remove(gone);
    EXPECT_THROW(f.commit(), TempFileError);
}

// Each signal that ends a program, in a child with an output half written
// (from the thread that made it, or from another): the child ends by the
// signal, the temporary file is gone and the old file is as it was.
TEST_F(TempFiles, EndingSignalsRemoveTheTemporary) {
    const std::string target = path("capture.vcd");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        for (const bool otherThread : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (otherThread ? ", from another thread" : ""));
            write(target, "old");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::signal(sig, SIG_DFL);
                ReplacingFile a(target), b(path("records.jsonl"));
                std::fputs("partial", a.stream());
                std::fflush(a.stream());
                if (otherThread) std::thread([sig] { ::raise(sig); }).join();
                else ::raise(sig);
                ::_exit(0); // not reached
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(entries(), (std::vector<std::string>{"capture.vcd"}));
            EXPECT_EQ(read(target), "old");
        }
    }
}

// A program that handles a signal itself keeps its handler.
TEST_F(TempFiles, ProgramsOwnHandlersStay) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static volatile std::sig_atomic_t seen = 0;
        ::signal(SIGUSR1, SIG_DFL);
        struct sigaction own {};
        own.sa_handler = [](int) { seen = 1; };
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGHUP, &own, nullptr);
        {
            ReplacingFile f(path("x"));
            ::raise(SIGHUP);
        }
        ::_exit(seen == 1 ? 7 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(entries().empty());
}

} // namespace
} // namespace mmc::common
