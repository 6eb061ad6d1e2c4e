// A headless Chromium driven through the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands in on fd 3, replies and events out on
// fd 4, each message JSON ended by a NUL). For the report page's tests and
// for the README's screenshot: no network, a new empty profile each time.
#ifndef MMC_REPORT_TESTS_BROWSER_H
#define MMC_REPORT_TESTS_BROWSER_H

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mmc::browser {

using nlohmann::json;

class BrowserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser to run: $MMC_CHROMIUM if set, else chromium on PATH. Nothing
// if there is none.
std::optional<std::string> findChromium();

class Browser {
public:
    // Starts the browser with a page of `width` x `height` CSS pixels.
    // `hangGuard` bounds any one wait for the browser: past it something is
    // stuck, and the call throws (it is never what a test checks).
    Browser(const std::string& executable, int width, int height,
            std::chrono::seconds hangGuard = std::chrono::seconds(60));
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // A command to the page (or to the browser, with `toPage` false); its
    // result, or BrowserError with the protocol's error.
    json call(const std::string& method, const json& params = json::object(), bool toPage = true);

    // Opens file `path` (with `fragment`, "#r=26", after its URL) and waits
    // for its load event; the problems list is cleared first.
    void open(const std::string& path, const std::string& fragment = "");

    // Runs `expression` in the page (a promise is awaited) and gives its
    // value as JSON; BrowserError with the exception's text if it throws.
    json evaluate(const std::string& expression);

    // Console errors, uncaught exceptions and error log entries since open(),
    // one line each.
    const std::vector<std::string>& problems() const { return problems_; }

    // Input as a user gives it, in CSS pixels of the page.
    void mouseWheel(double x, double y, double deltaY, double deltaX = 0);
    void mouseDrag(double x0, double y0, double x1, double y1, int steps = 8);
    // `modifiers` as the protocol counts them: 1 Alt, 2 Ctrl, 4 Meta, 8 Shift.
    void click(double x, double y, int modifiers = 0);
    void mouseMove(double x, double y);
    void key(const std::string& key);
    void type(const std::string& text);

    // A PNG of the page as shown.
    std::string screenshot();

private:
    void send(const json& message);
    json receive();
    void note(const json& event);

    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    std::string profile_;
    std::string buffer_;
    std::string session_;
    int nextId_ = 1;
    std::chrono::seconds guard_;
    std::vector<std::string> problems_;
    bool loaded_ = false;
};

// An 8-bit RGB(A) PNG decoded, as Chromium writes screenshots.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top to bottom
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
Image decodePng(const std::string& png);

} // namespace mmc::browser

#endif
