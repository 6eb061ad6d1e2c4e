// A temporary file for what does not fit the memory budget of a store: it
// is created without a name (tools/common's createUnnamedTemp: O_TMPFILE, or
// a name unlinked the moment it is made, the signals that end a program
// held off in between), so that it disappears when the process ends however
// it ends (at exit, on an error, on Ctrl-C or a kill) and no other process
// can find it. Room is taken with
// posix_fallocate before each write, so that a full disk is one clear error
// at the write that needs the room.
#ifndef MMC_STORE_SPILL_FILE_H
#define MMC_STORE_SPILL_FILE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mmc::store {

// A store cannot keep what it was given: no temporary file, no room on its
// disk, a read that fails. The message is one line for the user.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SpillFile {
public:
    // `dir` empty: $TMPDIR, else /tmp. `what` names the contents in messages
    // ("the change list", "the records"). Nothing is created until the
    // first write.
    SpillFile(std::string dir, std::string what);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Writes n bytes at `offset`, taking the room first. StoreError if it
    // cannot.
    void write(uint64_t offset, const void* data, size_t n);
    // Reads n bytes at `offset`, which must have been written.
    void read(uint64_t offset, void* data, size_t n) const;
    // Gives the room of n bytes at `offset` back to the disk: they are not
    // read again. Where the file system cannot, they stay.
    void discard(uint64_t offset, size_t n);

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& dir() const { return dir_; }
    uint64_t size() const { return size_; }

private:
    void create();
    [[noreturn]] void fail(const std::string& doing, int error) const;

    std::string dir_;
    std::string what_;
    int fd_ = -1;
    uint64_t size_ = 0; // bytes the file holds room for
};

} // namespace mmc::store

#endif
