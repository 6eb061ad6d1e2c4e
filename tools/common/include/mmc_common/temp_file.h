// Temporary files, made one way for both tools.
//
// - An unnamed temporary file (createUnnamedTemp) for what a program keeps
//   aside while it runs: made with O_TMPFILE where the file system allows
//   it, else with a unique name that is unlinked at once, so that it goes
//   with the program however the program ends.
// - A file written in place of another (ReplacingFile), for outputs: the
//   bytes go to a new temporary file beside the target, which replaces the
//   target by a rename when it is complete. Until then the old file stays
//   as it was; an error (the writer destroyed without commit) or a signal
//   that ends the program removes the temporary file.
//
// Every name is made with an exclusive create (O_CREAT | O_EXCL, so that no
// symbolic link and no file already there is followed or opened) and is
// unique (random). While a temporary file has a name it is listed where a
// handler for SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ finds
// it: that handler, installed for each of those signals whose action is
// the default one when a name is made, removes every listed
// file and then lets the signal end the program as it would have. (A
// program that handles a signal itself, as mmc-decode does Ctrl-C, ends by
// unwinding, which removes them.) The moments at which a name is made,
// renamed or removed are guarded: a signal then waits in the thread doing
// it, and a handler in another thread waits for it to finish.
#ifndef MMC_COMMON_TEMP_FILE_H
#define MMC_COMMON_TEMP_FILE_H

#include <cstdio>
#include <stdexcept>
#include <string>

namespace mmc::common {

// $TMPDIR when it is set and not empty, else /tmp.
std::string tempDir();

// A descriptor (O_RDWR | O_CLOEXEC) of a new file in `dir` that has no
// name, or -1 with errno set. `prefix` starts the short-lived name where
// the file system has no O_TMPFILE.
int createUnnamedTemp(const std::string& dir, const std::string& prefix);

// A ReplacingFile that cannot be made, written or put in place: what() is
// one line naming the target and the reason.
class TempFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReplacingFile {
public:
    // Makes the temporary file beside `target` (in its folder), named
    // ".NAME.XXXXXXXXXX". The target's permissions where it is a regular
    // file already, else those a new file gets (0666 less the umask). A
    // target that exists and is no regular file (a device such as
    // /dev/null, a FIFO) is opened and written directly, with no temporary
    // file. Throws TempFileError.
    explicit ReplacingFile(std::string target);
    // Removes the temporary file unless committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // The stream to write to (binary, buffered).
    std::FILE* stream() const { return stream_; }
    const std::string& target() const { return target_; }
    // The temporary file's name; the target itself where it is written directly.
    const std::string& path() const { return temp_; }

    // Flushes and closes the stream, then renames the temporary file over
    // the target. Throws TempFileError (and removes the temporary file) if
    // any of that fails. At most once.
    void commit();
    // Removes the temporary file now (as the destructor would).
    void discard() noexcept;

private:
    std::string target_;
    std::string temp_;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;       // where the name is listed for the signal handler
    bool direct_ = false; // the target itself, no temporary
    bool done_ = false;
};

} // namespace mmc::common

#endif
