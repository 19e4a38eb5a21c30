// tandrel-report: a data set's logs as one page to look at, with a
// false-colour depth thumbnail per item in a folder beside it.
#pragma once

#include "tandrel/batch/batch_log.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct ReportRequest {
    std::vector<std::string> logs;
    std::string pagePath;  // OUT.html; thumbnails in OUT_files/
    int thumbnailWidth = 64;
    bool sync = false;
    bool eager = false;  // every thumbnail loaded at once: pages to print or screenshot
};

// "OUT_files" for "dir/OUT.html": the folder's name as the page links it.
std::string thumbnailFolderName(const std::string& pagePath);

// Text for HTML: & < > " ' as character references; any byte that is not
// UTF-8 shown as \xHH first (escapeOutsideText).
std::string escapeHtml(std::string_view text);

// Ranks items for "outliers first": failed items, then by how far the valid
// share, median depth or median amplitude lies from the data set's median,
// in median absolute deviations (the largest of the three). One per item.
std::vector<double> outlierScores(const std::vector<LoggedItem>& items);

struct Thumbnail {
    std::string file;  // in the folder; empty: none
    int width = 0;
    int height = 0;
};

// The page: `thumbnails[k]` is item k's. Pure: the same items give the same bytes.
// `eager`: thumbnails loaded with the page, not when their row comes near.
std::string reportPage(const std::vector<LoggedItem>& items,
                       const std::vector<Thumbnail>& thumbnails, const std::string& folderName,
                       bool eager = false);

// Reads the logs and the items' depth maps, writes the thumbnails and then
// the page. Warnings (a depth map that cannot be read) go to `warnings`.
// Throws Failure naming the file.
void writeReport(const ReportRequest& request, std::string_view program, std::ostream& warnings);

}  // namespace tandrel
