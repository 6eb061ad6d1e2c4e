#include "mmc_common/temp_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mmc_common/printable.h"

namespace mmc::common {
namespace {

// The signals that end a program and after which no temporary name may stay.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// The names of the temporary files that exist, for the signal handler. A
// slot goes Free -> Creating (its owner makes the file) -> Named -> Busy
// (its owner renames or removes it) -> Free; the handler takes a Named one
// (-> Claimed) and removes it. Owners change states with the ending signals
// blocked in their thread, so the handler never waits for its own thread.
enum SlotState : int { kFree, kCreating, kNamed, kBusy, kClaimed };
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
constexpr int kSlots = 64;
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

extern "C" void removeTemporariesAndEnd(int sig) {
    const int saved = errno;
    for (Slot& s : g_slots) {
        for (;;) {
            int state = s.state.load(std::memory_order_acquire);
            if (state == kNamed) {
                if (!s.state.compare_exchange_strong(state, kClaimed, std::memory_order_acq_rel)) continue;
                ::unlink(s.path);
                break;
            }
            if (state == kCreating || state == kBusy) continue; // another thread is in the middle of it
            break;
        }
    }
    // The signal's own action now: it is blocked in this handler, so the
    // raise takes effect when the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
}

// Our handler for each ending signal whose action is the default one now
// (a program may have set its own, or set the default back since).
void installHandler() {
    struct sigaction ours {};
    ours.sa_handler = removeTemporariesAndEnd;
    sigemptyset(&ours.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&ours.sa_mask, sig);
    for (int sig : kEndingSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) ::sigaction(sig, &ours, nullptr);
    }
}

// The ending signals held off in this thread for the guard's life.
class SignalGuard {
public:
    SignalGuard() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : kEndingSignals) sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t before_;
};

// A free slot, taken (Creating); -1 if there is none. Under a SignalGuard.
int takeSlot() {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kCreating, std::memory_order_acq_rel)) return i;
    }
    return -1;
}

void setState(int slot, int state) { g_slots[slot].state.store(state, std::memory_order_release); }

// Ten random letters and digits for a unique name.
std::string randomPart() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[10];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet (early boot): the process, the time and a counter.
        static std::atomic<uint64_t> counter{0};
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
                     (static_cast<uint64_t>(now.tv_sec) << 20) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (auto& b : bytes) {
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string s;
    for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// Makes a new file named `stem` + random letters in the slot (Creating),
// exclusively; the descriptor, or -1 with errno set.
int createNamed(int slot, const std::string& stem, int flags) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + randomPart();
        if (name.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(g_slots[slot].path, name.c_str(), name.size() + 1);
        const int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The mode bits a new file gets: 0666 less the umask.
mode_t newFileMode() {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string reason(int error) { return std::strerror(error); }

} // namespace

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

int createUnnamedTemp(const std::string& dir, const std::string& prefix) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    // A name that goes at once.
    installHandler();
    SignalGuard guard;
    const int slot = takeSlot();
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    const int named = createNamed(slot, dir + "/" + prefix, O_RDWR);
    const int made = errno;
    if (named >= 0) ::unlink(g_slots[slot].path);
    setState(slot, kFree);
    errno = made;
    return named;
}

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw TempFileError(printable(target_) + ": is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a FIFO: there is nothing to replace.
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw TempFileError(printable(target_) + ": cannot open: " + reason(errno));
        stream_ = ::fdopen(fd, "wb");
        if (!stream_) {
            ::close(fd);
            throw TempFileError(printable(target_) + ": cannot open: " + reason(ENOMEM));
        }
        direct_ = true;
        temp_ = target_;
        return;
    }
    const mode_t mode = exists ? (st.st_mode & 0777) : newFileMode();
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty()) throw TempFileError(printable(target_) + ": is a directory");
    if (base.size() > 200) base.resize(200); // the name stays within NAME_MAX
    installHandler();
    int fd = -1, made = 0;
    {
        SignalGuard guard;
        slot_ = takeSlot();
        if (slot_ < 0) throw TempFileError(printable(target_) + ": too many temporary files at once");
        fd = createNamed(slot_, (dir == "/" ? "" : dir) + "/." + base + ".", O_WRONLY);
        made = errno;
        if (fd >= 0) {
            temp_ = g_slots[slot_].path;
            setState(slot_, kNamed);
        } else {
            setState(slot_, kFree);
            slot_ = -1;
        }
    }
    if (fd < 0) throw TempFileError(printable(target_) + ": cannot create a file in " + printable(dir) + ": " + reason(made));
    if (::fchmod(fd, mode) != 0 || !(stream_ = ::fdopen(fd, "wb"))) {
        made = errno;
        ::close(fd);
        discard();
        throw TempFileError(printable(target_) + ": cannot create a file in " + printable(dir) + ": " + reason(made));
    }
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() noexcept {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (done_) return;
    done_ = true;
    if (slot_ < 0) return;
    SignalGuard guard;
    int expected = kNamed;
    if (g_slots[slot_].state.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
        ::unlink(temp_.c_str());
        setState(slot_, kFree);
    }
    slot_ = -1;
}

void ReplacingFile::commit() {
    if (done_) throw TempFileError(printable(target_) + ": written already");
    std::FILE* f = stream_;
    stream_ = nullptr;
    errno = 0;
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    int error = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        discard();
        throw TempFileError(printable(target_) + ": cannot write: " + reason(error ? error : EIO));
    }
    done_ = true;
    if (direct_) return;
    SignalGuard guard;
    int expected = kNamed;
    if (!g_slots[slot_].state.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
        slot_ = -1; // taken by the handler: the program is ending
        return;
    }
    const bool renamed = std::rename(temp_.c_str(), target_.c_str()) == 0;
    const int failed = errno;
    if (!renamed) ::unlink(temp_.c_str());
    setState(slot_, kFree);
    slot_ = -1;
    if (!renamed) throw TempFileError(printable(target_) + ": cannot put the file written in its place: " + reason(failed));
}

} // namespace mmc::common
