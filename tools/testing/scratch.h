// A folder of a test's own: made new and empty (in $TMPDIR, else /tmp) when
// the test or the fixture that holds it begins, and removed with all it holds
// when it ends, passed or failed. A fixture holds one as a member, so that
// each test gets its own.
#ifndef MMC_TESTING_SCRATCH_H
#define MMC_TESTING_SCRATCH_H

#include <string>
#include <vector>

namespace mmc::testing {

class ScratchDir {
public:
    // `tag` goes into the folder's name, to tell whose a leftover is.
    explicit ScratchDir(const std::string& tag = "test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return dir_; }
    // A name in it.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The names in it, sorted.
    std::vector<std::string> entries() const;

private:
    std::string dir_;
};

} // namespace mmc::testing

#endif
