// The report page's files, embedded at build time from page/ (embed_page.cmake).
#ifndef MMC_REPORT_PAGE_H
#define MMC_REPORT_PAGE_H

#include <string_view>

namespace mmc::report::page {

// The page: its HTML with the markers /*@STYLE@*/, @DATA@ and /*@SCRIPT@*/,
// where the style, the data (JSON) and the script go.
extern const std::string_view kHtml;
extern const std::string_view kCss;
extern const std::string_view kJs;

} // namespace mmc::report::page

#endif
