// tandrel-report's run: the logs read, a thumbnail drawn from each item's
// depth map, the thumbnails and then the page written.
#include "tandrel/report/report.hpp"

#include "tandrel/family/failure.hpp"
#include "tandrel/maps/map_io.hpp"
#include "tandrel/maps/map_names.hpp"
#include "tandrel/family/output_set.hpp"
#include "tandrel/preview/preview.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace tandrel {

namespace {

// Thumbnails are committed in groups: an output set keeps a stream open per
// file, and a data set may have more items than a process may open files.
constexpr std::size_t kThumbnailsPerSet = 256;

// Judges by the extension alone, without opening the file, and findMapFormat gets it without its
// dot. An item turned down here goes without a thumbnail and without a warning.
bool drawable(const std::string& path) {
    const std::string extension = std::filesystem::path(path).extension().string();
    const MapFormat* format = findMapFormat(extension.empty() ? "" : extension.substr(1));
    return format && format->exact() && extension != ".raw";
}

// Every step-th pixel (nearest), false colour over the thumbnail's own 1st
// to 99th percentile, NaN in the preview's NaN colour.
Picture thumbnailOf(const Image& depth, int width) {
    // A map narrower than the wanted width keeps its own size and is not enlarged.
    const int shownWidth = std::min(width, depth.width());
    // Keeps the proportions but at least one row: a map 1000 wide and 2 high shown at 100 would
    // round 0.2 down to 0. The depth must not be empty, since its width is the divisor;
    // writeReport skips such maps.
    const int shownHeight =
        std::max(1, int(std::lround(double(depth.height()) * shownWidth / depth.width())));
    Image small(shownWidth, shownHeight, 1, 1);
    for (int y = 0; y < shownHeight; ++y) {
        // Samples at the middle of each shown row: for 9 rows shown as 3 the sources are 1, 4 and
        // 7.
        const int sourceY =
            std::min(depth.height() - 1, int((y + 0.5) * depth.height() / shownHeight));
        for (int x = 0; x < shownWidth; ++x) {
            const int sourceX =
                std::min(depth.width() - 1, int((x + 0.5) * depth.width() / shownWidth));
            small(x, y) = depth(sourceX, sourceY);
        }
    }
    const ColourRange range = percentileRange({small.data(), small.size()});
    Picture picture(shownWidth, shownHeight, 1, 3);
    for (int y = 0; y < shownHeight; ++y) {
        for (int x = 0; x < shownWidth; ++x) {
            const float value = small(x, y);
            // The colour that stays for infinities as well as NaN, since only finite values are
            // placed on the scale.
            std::array<unsigned char, 3> colour{kNotFiniteColour[0], kNotFiniteColour[1],
                                                kNotFiniteColour[2]};
            if (std::isfinite(value))
                colour = mapColour(kDepthMap.word, scalePosition(range, value));
            for (int c = 0; c < 3; ++c) picture(x, y, 0, c) = colour[std::size_t(c)];
        }
    }
    return picture;
}

}  // namespace

void writeReport(const ReportRequest& request, std::string_view program, std::ostream& warnings) {
    const std::vector<LoggedItem> items = readBatchLogs(request.logs);
    const std::string folderName = thumbnailFolderName(request.pagePath);
    const std::filesystem::path folder =
        std::filesystem::path(request.pagePath).parent_path() / folderName;
    // A folder that already exists is no error, so a report can be written again in the same
    // place.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) failFile(folder.string(), "cannot create the folder: " + error.message());

    const SyncMode sync = request.sync ? SyncMode::Data : SyncMode::None;
    // One entry per item from the start; those skipped below keep an empty file name, which
    // reportPage turns into null.
    std::vector<Thumbnail> thumbnails(items.size());
    std::optional<OutputSet> set;
    std::size_t staged = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const LoggedItem& item = items[k];
        if (item.status == "failed" || item.depthMap.empty() || !drawable(item.depthMap)) continue;
        Picture picture;
        // Covers reading and scaling only: a Failure there costs one picture, while one from
        // encoding or writing below ends the run.
        try {
            const LoadedMap depth = readMap(item.depthMap);
            if (depth.values.is_empty()) continue;
            picture = thumbnailOf(depth.values, request.thumbnailWidth);
        } catch (const Failure& failure) {
            // The page still shows the item, without a picture.
            printWarning(warnings, program, failure.subject(), failure.reason() + "; no thumbnail");
            continue;
        }
        Thumbnail& thumbnail = thumbnails[k];
        // Named by the item's index, so items with the same name do not overwrite each other's
        // picture.
        thumbnail.file = std::to_string(k) + ".png";
        thumbnail.width = picture.width();
        thumbnail.height = picture.height();
        const std::string path = (folder / thumbnail.file).string();
        const std::string bytes = encodePng(picture, path);
        if (!set) set.emplace(sync);
        std::FILE* out = set->add(path);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        // A full group is committed and its set dropped, and the next thumbnail opens a new one.
        // For 600 thumbnails the groups are 256, 256 and 88, the last committed after the loop;
        // for 512 no set is left by then.
        if (++staged == kThumbnailsPerSet) {
            set->commit();
            set.reset();
            staged = 0;
        }
    }
    if (set) set->commit();

    // Opened only once the thumbnails' commits have returned, so the page is not put in place
    // ahead of the pictures it names.
    OutputSet page(sync);
    const std::string html = reportPage(items, thumbnails, folderName, request.eager);
    std::fwrite(html.data(), 1, html.size(), page.add(request.pagePath));
    page.commit();
}

}  // namespace tandrel
