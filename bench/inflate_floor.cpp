// The read floor of the command-line decoder: inflates every sample chunk of
// a sigrok session file (its logic-1-N members, in order) on one thread and
// does nothing with the bytes. libzip finds the members and hands over their
// compressed bytes; libdeflate inflates each whole, as fast as inflating
// gets. A stored member is read as it is; any other method goes through
// libzip.
//
//   mmc-inflate-floor FILE.sr             prints: members, inflated bytes, seconds
//   mmc-inflate-floor --changes FILE.sr   also the samples at which bits 0 to 2
//                                         change (and sample 0): what a decoder
//                                         served only the changes is served of
//                                         a capture made by mmc-synth; slower
//   mmc-inflate-floor --threads N FILE.sr the members inflated on N threads
//                                         (0: one a core this process may run
//                                         on), their compressed bytes read on
//                                         this one: the floor of this machine
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libdeflate.h>
#include <zip.h>

namespace {

// logic-1-N: N, else 0.
unsigned long chunkNumber(const char* name) {
    constexpr const char* kPrefix = "logic-1-";
    const size_t n = std::strlen(kPrefix);
    if (std::strncmp(name, kPrefix, n) != 0 || name[n] == '\0') return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(name + n, &end, 10);
    return *end == '\0' ? v : 0;
}

bool readAll(zip_file_t* f, unsigned char* dst, zip_uint64_t size) {
    while (size > 0) {
        const zip_int64_t got = zip_fread(f, dst, size);
        if (got <= 0) return false;
        dst += got;
        size -= static_cast<zip_uint64_t>(got);
    }
    return true;
}

// unitsize= of the metadata member, else 1.
unsigned unitSize(zip_t* archive) {
    zip_file_t* f = zip_fopen(archive, "metadata", 0);
    if (f == nullptr) return 1;
    std::string text(1 << 16, '\0');
    const zip_int64_t got = zip_fread(f, text.data(), text.size());
    zip_fclose(f);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    const size_t at = text.find("unitsize=");
    if (at == std::string::npos) return 1;
    const unsigned long u = std::strtoul(text.c_str() + at + 9, nullptr, 10);
    return u == 0 ? 1 : static_cast<unsigned>(u);
}

} // namespace

// The members inflated on `threads` threads: each member's compressed bytes
// read on this thread, in order, and inflated whole by whichever thread is
// free. Prints as main does; 1 if a member cannot be read or inflated.
int inflateOnThreads(zip_t* archive, const char* path, const std::vector<std::pair<unsigned long, zip_uint64_t>>& members,
                     unsigned threads, std::chrono::steady_clock::time_point start) {
    struct Member {
        std::vector<unsigned char> in;
        zip_uint64_t size = 0;
        bool deflated = false;
    };
    std::vector<Member> work(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
        zip_stat_t st;
        if (zip_stat_index(archive, members[k].second, 0, &st) != 0) return 1;
        Member& m = work[k];
        m.deflated = st.comp_method == ZIP_CM_DEFLATE;
        m.size = st.size;
        m.in.resize(m.deflated ? st.comp_size : st.size);
        zip_file_t* f = zip_fopen_index(archive, members[k].second, m.deflated ? ZIP_FL_COMPRESSED : 0);
        if (f == nullptr || !readAll(f, m.in.data(), m.in.size())) return 1;
        zip_fclose(f);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<unsigned long long> total{0};
    auto inflate = [&] {
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        std::vector<unsigned char> out;
        for (size_t k; (k = next++) < work.size();) {
            const Member& m = work[k];
            total += m.size;
            if (!m.deflated) continue;
            out.resize(m.size);
            size_t produced = 0;
            if (libdeflate_deflate_decompress(inflater, m.in.data(), m.in.size(), out.data(), out.size(), &produced) !=
                    LIBDEFLATE_SUCCESS ||
                produced != m.size)
                failed = true;
        }
        libdeflate_free_decompressor(inflater);
    };
    std::vector<std::thread> pool;
    for (unsigned k = 1; k < threads; ++k) pool.emplace_back(inflate);
    inflate();
    for (auto& t : pool) t.join();
    if (failed) {
        std::fprintf(stderr, "%s: a member is damaged\n", path);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %llu %.6f\n", members.size(), total.load(), seconds);
    return 0;
}

int main(int argc, char** argv) {
    const bool changes = argc == 3 && std::strcmp(argv[1], "--changes") == 0;
    const bool threaded = argc == 4 && std::strcmp(argv[1], "--threads") == 0;
    if (argc != 2 && !changes && !threaded) {
        std::fprintf(stderr, "usage: %s [--changes | --threads N] FILE.sr\n", argv[0]);
        return 2;
    }
    unsigned threads = 1;
    if (threaded) {
        threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        if (threads == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            threads = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
        }
    }
    const char* path = argv[argc - 1];
    const auto start = std::chrono::steady_clock::now();
    int err = 0;
    zip_t* archive = zip_open(path, ZIP_RDONLY, &err);
    if (archive == nullptr) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::fprintf(stderr, "%s: %s\n", path, zip_error_strerror(&e));
        zip_error_fini(&e);
        return 1;
    }
    std::vector<std::pair<unsigned long, zip_uint64_t>> members; // chunk number, entry index
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t k = 0; k < entries; ++k) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(k), 0);
        if (name == nullptr) continue;
        if (const unsigned long n = chunkNumber(name)) members.emplace_back(n, static_cast<zip_uint64_t>(k));
    }
    std::sort(members.begin(), members.end());
    if (threaded) {
        const int rc = inflateOnThreads(archive, path, members, std::max(1u, threads), start);
        zip_discard(archive);
        return rc;
    }
    const unsigned unit = changes ? unitSize(archive) : 1;
    uint64_t changed = 0;
    int before = -1;

    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<unsigned char> in, out;
    uint64_t total = 0;
    for (const auto& [number, index] : members) {
        zip_stat_t st;
        if (zip_stat_index(archive, index, 0, &st) != 0) {
            std::fprintf(stderr, "%s: member logic-1-%lu: %s\n", path, number, zip_strerror(archive));
            return 1;
        }
        out.resize(st.size);
        const bool raw = st.comp_method == ZIP_CM_DEFLATE;
        zip_file_t* f = zip_fopen_index(archive, index, raw ? ZIP_FL_COMPRESSED : 0);
        if (f == nullptr) {
            std::fprintf(stderr, "%s: member logic-1-%lu: %s\n", path, number, zip_strerror(archive));
            return 1;
        }
        bool ok;
        if (raw) {
            in.resize(st.comp_size);
            size_t produced = 0;
            ok = readAll(f, in.data(), st.comp_size) &&
                 libdeflate_deflate_decompress(inflater, in.data(), in.size(), out.data(), out.size(),
                                               &produced) == LIBDEFLATE_SUCCESS &&
                 produced == st.size;
        } else {
            ok = readAll(f, out.data(), st.size); // stored, or inflated by libzip
        }
        zip_fclose(f);
        if (!ok) {
            std::fprintf(stderr, "%s: member logic-1-%lu is damaged\n", path, number);
            return 1;
        }
        total += st.size;
        if (changes) {
            for (zip_uint64_t k = 0; k + unit <= st.size; k += unit) {
                const int now = out[k] & 7;
                changed += now != before ? 1 : 0;
                before = now;
            }
        }
    }
    libdeflate_free_decompressor(inflater);
    zip_discard(archive);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %llu %.6f", members.size(), static_cast<unsigned long long>(total), seconds);
    if (changes) std::printf(" %llu", static_cast<unsigned long long>(changed));
    std::printf("\n");
    return 0;
}
