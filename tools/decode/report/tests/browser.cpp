/*
 * Runs a headless Chromium for tests and talks to it over two pipes, in JSON messages that each
 * end in a NUL byte. The constructor starts the process, attaches to its first pages' session and
 * turns on the events needed; the input, evaluation and screenshot methods then go through call.
 * call sends one request and reads until its reply comes, handing what arrives in between to note,
 * which records page errors and the load event. So events are seen only while some method is
 * reading. decodePng stands apart and turns a screenshot into RGB pixels.
 */
#include "browser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <libdeflate.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; the browser inherits the environment through it.
extern char** environ;

namespace mmc::browser {

namespace {

namespace fs = std::filesystem;

// access with X_OK also succeeds for a directory that can be searched, hence the second test.
bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path); }

// A descriptor moved above the low numbers, close-on-exec, so that placing
// the two pipe ends at 3 and 4 in the child cannot clobber one another.
int high(int fd) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 64 up. The original is closed whether
    // or not that works, so the caller must use only the result.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    ::close(fd);
    if (moved < 0) throw BrowserError(std::string("cannot set up a pipe: ") + std::strerror(errno));
    return moved;
}

// A file path as a file: URL.
std::string fileUrl(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Goes byte by byte as unsigned char, so that bytes above 127 give valid indexes into hex. A
    // space (0x20) becomes "%20", and '#' or '?' in a file name cannot start a fragment or a
    // query.
    for (unsigned char c : fs::absolute(path).lexically_normal().string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// PNG stores its integers most significant byte first.
uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string decodeBase64(const std::string& s) {
    std::string out;
    out.reserve(s.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    // Characters outside the alphabet, '=' among them, are skipped, and bits left over at the end
    // are dropped. "TQ==" gives 19 and 16, 12 bits in all: one byte 0x4D goes out and 4 bits
    // remain. Old bits shift out of the top of acc harmlessly, as it is unsigned.
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> findChromium() {
    // A set MMC_CHROMIUM decides alone: if it names nothing executable the answer is none, and
    // PATH is not searched.
    if (const char* env = std::getenv("MMC_CHROMIUM"); env && *env) {
        if (executable(env)) return std::string(env);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    // "<=" lets an empty last entry count, which in PATH means the current directory. For "/a:"
    // the second round starts at 3, the string's size, and looks in "."; the next start, 4, ends
    // the loop.
    while (from <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', from), dirs.size());
        const std::string dir = dirs.substr(from, colon - from);
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (executable(candidate)) return candidate;
        }
        from = colon + 1;
    }
    return std::nullopt;
}

Browser::Browser(const std::string& exe, int width, int height, std::chrono::seconds hangGuard) : guard_(hangGuard) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/mmc-report-browser-XXXXXX";
    if (!::mkdtemp(tmpl)) throw BrowserError(std::string("cannot make a profile directory: ") + std::strerror(errno));
    profile_ = tmpl;

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw BrowserError(std::string("cannot make pipes: ") + std::strerror(errno));
    // The browser reads commands from one pipe and writes answers to the other. The parent closes
    // its copies of the child's ends after the spawn; if it kept childOut, reading would never
    // report the end when the browser exits.
    const int childIn = high(in[0]), parentOut = high(in[1]);
    const int parentIn = high(out[0]), childOut = high(out[1]);

    std::vector<std::string> args{exe,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile_,
                                  "--remote-debugging-pipe",
                                  "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    // Chromium's sandbox does not run as root; as anyone else it stays on.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    args.emplace_back("about:blank");
    // These pointers lead into the strings of args, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = profile_ + "/browser.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the log is opened on 1, so that standard error lands in the same file, which
    // receive quotes when the browser dies.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // --remote-debugging-pipe reads from descriptor 3 and writes to 4. The copies made by dup2
    // stay open across exec, while the high-numbered originals close.
    posix_spawn_file_actions_adddup2(&actions, childIn, 3);
    posix_spawn_file_actions_adddup2(&actions, childOut, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP); // its helpers in one group of its own
    // Group 0 means a new group numbered as the child's own pid, which is what lets the destructor
    // kill the helpers through -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(childIn);
    ::close(childOut);
    toBrowser_ = parentOut;
    fromBrowser_ = parentIn;
    // posix_spawn returns its error number, so rc is what strerror needs here.
    if (rc != 0) {
        pid_ = -1;
        throw BrowserError("cannot start " + exe + ": " + std::strerror(rc));
    }
    ::signal(SIGPIPE, SIG_IGN); // a browser that dies shows as an error, not as the end of the test

    // These first calls address the browser itself, so they carry no session id.
    const json targets = call("Target.getTargets", json::object(), false);
    std::string target;
    for (const auto& t : targets["targetInfos"])
        if (t["type"] == "page") target = t["targetId"];
    if (target.empty()) throw BrowserError("the browser opened no page");
    // With flatten, the page's messages travel on this same pipe, marked by the session id that
    // call adds from now on.
    session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)["sessionId"];
    // note depends on these three: exceptions and console calls come from Runtime, the load event
    // from Page, and browser log entries from Log.
    call("Runtime.enable");
    call("Page.enable");
    call("Log.enable");
    // A scale factor of 1 makes one CSS pixel one pixel of a screenshot.
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

Browser::~Browser() {
    if (pid_ > 0) {
        // Asks for an orderly exit first; an exception must not leave a destructor, so any failure
        // ends in killing the whole group. The child is then reaped either way.
        try {
            send({{"id", nextId_++}, {"method", "Browser.close"}, {"params", json::object()}});
            // It closes its end of the pipe as it exits.
            for (;;) {
                pollfd p{fromBrowser_, POLLIN, 0};
                const int r = ::poll(&p, 1, static_cast<int>(guard_.count() * 1000));
                if (r <= 0) throw BrowserError("the browser does not close");
                char buf[65536];
                // What is read is thrown away. Reading on keeps the browser from blocking on a
                // full pipe while it shuts down.
                const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
                if (n <= 0) break;
            }
        } catch (...) {
            ::kill(-pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    // The overload with an error code does not throw on a file it cannot remove. This runs after
    // the wait, when the browser process no longer writes to its profile.
    std::error_code ec;
    if (!profile_.empty()) fs::remove_all(profile_, ec);
}

void Browser::send(const json& message) {
    std::string text = message.dump();
    // The NUL marks the end of the message. It cannot occur earlier, since dump escapes control
    // characters inside strings.
    text += '\0';
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of a long message, so the loop goes on from done.
        const ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw BrowserError("the browser is gone");
        done += static_cast<size_t>(n);
    }
}

json Browser::receive() {
    for (;;) {
        // One read may bring part of a message or several at once. Whatever follows the first NUL
        // stays in buffer_ for the next call, and is used before the pipe is polled again.
        const size_t nul = buffer_.find('\0');
        if (nul != std::string::npos) {
            json m = json::parse(buffer_.substr(0, nul));
            buffer_.erase(0, nul + 1);
            return m;
        }
        pollfd p{fromBrowser_, POLLIN, 0};
        // The guard limits each wait for data, not the whole exchange: every arrival starts it
        // anew.
        const int r = ::poll(&p, 1, static_cast<int>(guard_.count() * 1000));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw BrowserError("no answer from the browser within the hang guard");
        char buf[1 << 16];
        const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string log;
            std::error_code ec;
            if (fs::exists(profile_ + "/browser.log", ec)) {
                std::FILE* f = std::fopen((profile_ + "/browser.log").c_str(), "r");
                if (f) {
                    char line[4096];
                    // One byte is held back for the terminator, so at most 4095 bytes of the log
                    // are quoted.
                    size_t got = std::fread(line, 1, sizeof line - 1, f);
                    line[got] = 0;
                    log = line;
                    std::fclose(f);
                }
            }
            throw BrowserError("the browser closed the pipe; its log begins: " + log);
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void Browser::note(const json& m) {
    const std::string method = m.value("method", "");
    // A message without params gets an empty object, so the lookups with defaults below still
    // work.
    const json& p = m.contains("params") ? m["params"] : json::object();
    if (method == "Page.loadEventFired") {
        loaded_ = true;
    } else if (method == "Runtime.exceptionThrown") {
        const auto& d = p["exceptionDetails"];
        std::string what = d.value("text", "exception");
        if (d.contains("exception") && d["exception"].contains("description"))
            what += ": " + d["exception"]["description"].get<std::string>();
        problems_.push_back(what);
    } else if (method == "Runtime.consoleAPICalled") {
        const std::string type = p.value("type", "");
        // Other console output, warnings included, is not counted as a problem.
        if (type == "error" || type == "assert") {
            std::string what = "console." + type + ":";
            for (const auto& a : p["args"]) what += " " + (a.contains("value") ? a["value"].dump() : a.value("description", "?"));
            problems_.push_back(what);
        }
    } else if (method == "Log.entryAdded") {
        const auto& e = p["entry"];
        // Entries below the level "error" are ignored. The url tells which resource failed, where
        // the entry has one.
        if (e.value("level", "") == "error") problems_.push_back("log: " + e.value("text", "") + " " + e.value("url", ""));
    }
}

json Browser::call(const std::string& method, const json& params, bool toPage) {
    const int id = nextId_++;
    json m{{"id", id}, {"method", method}, {"params", params}};
    if (toPage && !session_.empty()) m["sessionId"] = session_;
    send(m);
    for (;;) {
        json r = receive();
        // Events have no id, so they fall through to note. A reply to some other id would go there
        // too and be ignored, as it names no method.
        if (r.contains("id") && r["id"] == id) {
            if (r.contains("error")) throw BrowserError(method + ": " + r["error"].dump());
            return r.contains("result") ? r["result"] : json::object();
        }
        note(r);
    }
}

void Browser::open(const std::string& path, const std::string& fragment) {
    // Both are reset before navigating because the load event can arrive while call still waits
    // for its reply. Clearing loaded_ afterwards could lose that event, and the loop at the end
    // would wait until the guard throws.
    problems_.clear();
    loaded_ = false;
    // The fragment is added after the path is escaped, so its '#' keeps its meaning.
    const json r = call("Page.navigate", {{"url", fileUrl(path) + fragment}});
    if (r.contains("errorText")) throw BrowserError("cannot open " + path + ": " + r["errorText"].get<std::string>());
    // A navigation within the page (its fragment alone) loads nothing.
    if (!r.contains("loaderId")) return;
    while (!loaded_) note(receive());
}

json Browser::evaluate(const std::string& expression) {
    // A promise is waited for and its outcome returned. The value comes back as JSON, not as a
    // handle to an object in the page, so the expression must give something that can be
    // serialised.
    const json r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (r.contains("exceptionDetails")) {
        const auto& d = r["exceptionDetails"];
        std::string what = d.value("text", "exception");
        if (d.contains("exception") && d["exception"].contains("description"))
            what += ": " + d["exception"]["description"].get<std::string>();
        throw BrowserError(expression + " threw " + what);
    }
    // A result without a value, such as undefined, becomes a JSON null.
    return r["result"].contains("value") ? r["result"]["value"] : json();
}

// deltaY comes before deltaX here, so a plain vertical scroll can leave the last argument to its
// default, if one is declared.
void Browser::mouseWheel(double x, double y, double deltaY, double deltaX) {
    call("Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", deltaX}, {"deltaY", deltaY}});
}

void Browser::mouseDrag(double x0, double y0, double x1, double y1, int steps) {
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x0}, {"y", y0}});
    call("Input.dispatchMouseEvent",
         {{"type", "mousePressed"}, {"x", x0}, {"y", y0}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
    // Moves in equal parts, the last exactly at the end point: with 4 steps, f is 0.25, 0.5, 0.75
    // and 1. With 0 steps no move is sent between press and release. "buttons" is the mask of
    // buttons held, so it stays 1 during the drag and is 0 at the release.
    for (int k = 1; k <= steps; ++k) {
        const double f = static_cast<double>(k) / steps;
        call("Input.dispatchMouseEvent", {{"type", "mouseMoved"},
                                          {"x", x0 + (x1 - x0) * f},
                                          {"y", y0 + (y1 - y0) * f},
                                          {"button", "left"},
                                          {"buttons", 1}});
    }
    call("Input.dispatchMouseEvent",
         {{"type", "mouseReleased"}, {"x", x1}, {"y", y1}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

// The pointer is moved first, so the page sees it arrive before the press. modifiers goes with all
// three events, as the protocol's bit mask of held keys.
void Browser::click(double x, double y, int modifiers) {
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"modifiers", modifiers}});
    call("Input.dispatchMouseEvent", {{"type", "mousePressed"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 1},
                                      {"clickCount", 1},
                                      {"modifiers", modifiers}});
    call("Input.dispatchMouseEvent", {{"type", "mouseReleased"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 0},
                                      {"clickCount", 1},
                                      {"modifiers", modifiers}});
}

void Browser::mouseMove(double x, double y) {
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
}

void Browser::key(const std::string& key) {
    static const std::pair<const char*, int> named[] = {{"ArrowLeft", 37}, {"ArrowUp", 38}, {"ArrowRight", 39},
                                                        {"ArrowDown", 40}, {"Home", 36},    {"End", 35},
                                                        {"Escape", 27}};
    // Keys that produce no character are sent as rawKeyDown with a virtual key code and without
    // text. Anything else is taken to be a character and sent as its own text.
    for (const auto& [name, code] : named) {
        if (key != name) continue;
        call("Input.dispatchKeyEvent", {{"type", "rawKeyDown"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}});
        call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}});
        return;
    }
    call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", key}, {"text", key}});
    call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", key}});
}

// Inserts the text in one go, without a key press for each character; use key where the page
// listens for keys.
void Browser::type(const std::string& text) { call("Input.insertText", {{"text", text}}); }

std::string Browser::screenshot() {
    const json r = call("Page.captureScreenshot", {{"format", "png"}});
    return decodeBase64(r["data"].get<std::string>());
}

Image decodePng(const std::string& png) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data());
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(p, signature, 8) != 0) throw BrowserError("not a PNG");
    Image img;
    int depth = 0, colour = 0, interlace = 0;
    std::string idat;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: 12 bytes around the
    // data. One with 13 bytes of data moves on by 25.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t len = be32(p + at);
        const std::string type(png.data() + at + 4, 4);
        if (at + 12 + len > png.size()) throw BrowserError("a truncated PNG");
        const unsigned char* d = p + at + 8;
        if (type == "IHDR") {
            img.width = static_cast<int>(be32(d));
            img.height = static_cast<int>(be32(d + 4));
            depth = d[8];
            colour = d[9];
            interlace = d[12];
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of a single zlib stream and must be joined before
            // inflating.
            idat.append(reinterpret_cast<const char*>(d), len);
        }
        at += 12 + len;
    }
    // depth is still 0 if there was no IHDR, so that case is refused here too.
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        throw BrowserError("a PNG other than 8-bit RGB or RGBA, not interlaced");
    // Each row is one filter byte and then stride bytes: an RGBA row 100 pixels wide takes 401.
    const size_t bpp = colour == 6 ? 4 : 3, stride = bpp * static_cast<size_t>(img.width);
    std::vector<uint8_t> raw((stride + 1) * static_cast<size_t>(img.height));
    libdeflate_decompressor* z = libdeflate_alloc_decompressor();
    size_t got = 0;
    const auto rc = libdeflate_zlib_decompress(z, idat.data(), idat.size(), raw.data(), raw.size(), &got);
    libdeflate_free_decompressor(z);
    if (rc != LIBDEFLATE_SUCCESS || got != raw.size()) throw BrowserError("a PNG whose image data does not inflate");
    // The row above the first counts as zeros, which the filters rely on.
    std::vector<uint8_t> cur(stride), prev(stride, 0);
    img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* line = &raw[static_cast<size_t>(y) * (stride + 1)];
        const uint8_t filter = line[0];
        for (size_t i = 0; i < stride; ++i) {
            // The neighbours are bytes already restored: a to the left, b above, c above left,
            // each one whole pixel away. Left of the first pixel they are 0.
            const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int v = line[i + 1];
            switch (filter) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: {
                // The Paeth filter picks the neighbour nearest to a + b - c, ties going to a, then
                // b. For a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so b is added.
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                v += (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
                break;
            }
            default: throw BrowserError("a PNG row with an unknown filter");
            }
            // The sum is meant modulo 256: 250 + 10 becomes 4.
            cur[i] = static_cast<uint8_t>(v);
        }
        // Copies three bytes per pixel, so an alpha byte is dropped.
        for (int x = 0; x < img.width; ++x)
            for (int k = 0; k < 3; ++k) img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + k] = cur[x * bpp + k];
        // The finished row becomes the one above. The old bytes now in cur do no harm, as each is
        // overwritten before it is read.
        std::swap(cur, prev);
    }
    return img;
}

} // namespace mmc::browser
