/*
 * Keeps byte ranges at the offsets its caller picks, in a temporary file created by the first
 * non-empty write. A write reserves disk room for the part past size_ before it copies any data,
 * and reads and writes loop until the whole range has moved. Failures to create, reserve, write or
 * read go through fail(), which throws a StoreError.
 */
#include "spill_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mmc_common/printable.h"
#include "mmc_common/temp_file.h"

namespace mmc::store {

SpillFile::SpillFile(std::string dir, std::string what)
    : dir_(dir.empty() ? common::tempDir() : std::move(dir)), what_(std::move(what)) {}

SpillFile::~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The error comes as a parameter because posix_fallocate returns its error while the other calls
// set errno.
void SpillFile::fail(const std::string& doing, int error) const {
    std::string hint;
    if (error == ENOSPC || error == EDQUOT)
        hint = "; free some space there or set TMPDIR to a directory with more room";
    else if (error == EFBIG)
        hint = "; that is the largest file this process may write (ulimit -f): raise the limit";
    else if (error == ENOENT || error == ENOTDIR || error == EACCES || error == EROFS || error == EPERM)
        hint = "; set TMPDIR to a directory you can write to";
    // Rounded up: 1 byte shows as 1 KB, 10 MB plus 1 byte as 11 MB.
    const std::string written = size_ < (uint64_t{10} << 20) ? std::to_string((size_ + 1023) >> 10) + " KB"
                                                              : std::to_string((size_ + (1 << 20) - 1) >> 20) + " MB";
    throw StoreError(doing + " " + what_ + " in a temporary file in " + common::printable(dir_) + " (" +
                     std::strerror(error) + ", " +
                     written + " written)" + hint);
}

void SpillFile::create() {
    fd_ = common::createUnnamedTemp(dir_, "mmc-decode-");
    if (fd_ < 0) fail("cannot keep", errno);
}

void SpillFile::write(uint64_t offset, const void* data, size_t n) {
    if (n == 0) return;
    if (fd_ < 0) create();
    // Room is taken from size_ on, gap included: a first write of 8192 bytes at 4096 reserves
    // 12288. size_ moves only once that has worked.
    if (offset + n > size_) {
        // posix_fallocate gives its error as its result, not in errno.
        const int e = ::posix_fallocate(fd_, static_cast<off_t>(size_), static_cast<off_t>(offset + n - size_));
        if (e != 0) fail("no room to keep", e);
        size_ = offset + n;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t done = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            fail("cannot keep", errno);
        }
        p += done;
        offset += static_cast<uint64_t>(done);
        n -= static_cast<size_t>(done);
    }
}

// size_ and the file length stay as they are, so later offsets keep their place; the result of
// fallocate is ignored.
void SpillFile::discard(uint64_t offset, size_t n) {
    if (fd_ < 0 || n == 0) return;
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(n));
}

void SpillFile::read(uint64_t offset, void* data, size_t n) const {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        // A file never created counts as end of file: both give 0 and are reported as EIO, since
        // errno holds no cause then.
        const ssize_t done = fd_ < 0 ? 0 : ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) fail("cannot read back", done < 0 ? errno : EIO);
        p += done;
        offset += static_cast<uint64_t>(done);
        n -= static_cast<size_t>(done);
    }
}

} // namespace mmc::store
