// The report's page: totals, failures, two histograms and a table sortable
// by any figure, outliers first. The table's rows are built by the page's
// script from one compact JSON array, so that 10,000 items stay a page of
// about a megabyte; every name goes into the page as text, never as markup.
#include "tandrel/report/report.hpp"

#include "tandrel/batch/batch.hpp"
#include "tandrel/family/failure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>

namespace tandrel {

namespace {

// Bars in each histogram. The bin index, the bar positions and the picture's width are all derived
// from it.
constexpr int kHistogramBins = 20;

// Used for page text and for the data array alike. NaN and infinity become `null`, since JSON has
// no spelling for them; `format` must take exactly one double.
std::string number(double value, const char* format = "%.6g") {
    if (!std::isfinite(value)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A missing figure gives the same `null` as one that is not finite; the page's script shows it as
// "-" and sorts it last.
std::string optionalNumber(const std::optional<double>& value, const char* format = "%.6g") {
    return value ? number(*value, format) : "null";
}

// A JSON string safe inside <script>: no "</" can close the element.
std::string scriptString(std::string_view text) {
    const std::string json = jsonString(escapeOutsideText(text));
    std::string safe;
    safe.reserve(json.size());
    for (const char c : json) {
        if (c == '<')
            safe += "\\u003c";
        else if (c == '>')
            safe += "\\u003e";
        else if (c == '&')
            safe += "\\u0026";
        else
            safe += c;
    }
    return safe;
}

// The lower middle value, so the result is one of the values and not a mean of two: for {1, 2, 3,
// 10} the index is (4 - 1) / 2 = 1 and the median 2. Takes its own copy to sort, so the caller's
// order stays. The values must not be NaN, which has no place in the sort's order.
std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// An inline SVG bar chart of `values` in [low, high].
std::string histogram(const std::vector<double>& values, double low, double high,
                      const std::string& title) {
    std::vector<std::size_t> bins(kHistogramBins, 0);
    for (const double value : values) {
        // Over 0 to 1, a value of 0.37 gives 0.37 * 20 = 7.4 and falls in bin 7, while 1 gives 20
        // and is clamped into the last bin, 19. Where low equals high there is no range to divide
        // by, and the values go to bin 10 in the middle.
        const double position = high > low ? (value - low) / (high - low) : 0.5;
        const int bin = std::clamp(int(position * kHistogramBins), 0, kHistogramBins - 1);
        ++bins[static_cast<std::size_t>(bin)];
    }
    // At least 1, so that a chart without values divides by one, not by zero, and draws bars of no
    // height.
    const std::size_t most = std::max<std::size_t>(1, *std::max_element(bins.begin(), bins.end()));
    // The plot's frame: counts up the left, the values along the bottom, each
    // bar's count above it.
    constexpr int kLeft = 40, kTop = 14, kPlotHeight = 78, kBar = 12;
    // The margins hold the labels. The 14 pixels at the top take the count above the tallest bar,
    // whose baseline falls at 92 - 78 - 2 = 12.
    const int width = kLeft + kHistogramBins * kBar + 24, height = kTop + kPlotHeight + 22;
    const int bottom = kTop + kPlotHeight;
    // The label goes in unescaped, which holds as long as callers pass only numbers, as the calls
    // below do.
    const auto text = [](int x, int y, const std::string& anchor, const std::string& label) {
        return "<text class=\"tick\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
               "\" text-anchor=\"" + anchor + "\">" + label + "</text>";
    };
    std::string svg = "<figure><figcaption>" + escapeHtml(title) + " (" +
                      std::to_string(values.size()) + " items, " + number(low, "%.4g") + " to " +
                      number(high, "%.4g") + ")</figcaption><svg class=\"histogram\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) +
                      "\" role=\"img\">";
    for (int k = 0; k < kHistogramBins; ++k) {
        const std::size_t count = bins[std::size_t(k)];
        // The fullest bin takes the whole plot height and the others their share of it: with
        // `most` = 8, a count of 2 is 78 * 2 / 8 = 19.5 high. SVG's y grows downwards, so that bar
        // starts at 92 - 19.5 = 72.5.
        const double barHeight = double(kPlotHeight) * double(count) / double(most);
        const int x = kLeft + k * kBar;
        // Each bar is 10 wide in a slot of 12, a pixel free on either side. The nested title is
        // the browser's tooltip, present on empty bins too.
        svg += "<rect x=\"" + std::to_string(x + 1) + "\" y=\"" +
               number(bottom - barHeight, "%.1f") + "\" width=\"" + std::to_string(kBar - 2) +
               "\" height=\"" + number(barHeight, "%.1f") + "\"><title>" + std::to_string(count) +
               "</title></rect>";
        if (count > 0) {
            svg += "<text class=\"count\" x=\"" + std::to_string(x + kBar / 2) + "\" y=\"" +
                   number(bottom - barHeight - 2, "%.1f") + "\" text-anchor=\"middle\">" +
                   std::to_string(count) + "</text>";
        }
    }
    const std::string right = std::to_string(kLeft + kHistogramBins * kBar);
    svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" +
           std::to_string(bottom) + "\" x2=\"" + right + "\" y2=\"" + std::to_string(bottom) +
           "\"/><line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" +
           std::to_string(kTop) + "\" x2=\"" + std::to_string(kLeft) + "\" y2=\"" +
           std::to_string(bottom) + "\"/>";
    svg += text(kLeft - 4, bottom, "end", "0") +
           text(kLeft - 4, kTop + 8, "end", std::to_string(most)) +
           text(kLeft, bottom + 16, "start", number(low, "%.4g")) +
           text(kLeft + kHistogramBins * kBar / 2, bottom + 16, "middle",
                number((low + high) / 2, "%.4g")) +
           text(kLeft + kHistogramBins * kBar, bottom + 16, "end", number(high, "%.4g"));
    return svg + "</svg></figure>\n";
}

// Tied by name to the markup built elsewhere: `failed` and `skipped` are item statuses that the
// script sets as the row's class, and `figure+figure` gives the second histogram its own colour,
// so it depends on the two figures standing side by side.
constexpr const char* kStyle = R"css(
body{font:14px sans-serif;margin:1em 2em;color:#222}
table{border-collapse:collapse}th,td{padding:2px 8px;text-align:right}
td.n{text-align:left;font-family:monospace}th{cursor:pointer;background:#eee;position:sticky;top:0}
th[aria-sort]::after{content:" \2195"}tr.failed td{background:#fdd}tr.skipped td{color:#666}
img{display:block;background:#ccc}figure{display:inline-block;margin:0 4em 1.5em 0;vertical-align:top;
  padding:.5em 1em;border:1px solid #bbb;border-radius:4px}
rect{fill:#3060c0}figure+figure rect{fill:#2a8a5a}line.axis{stroke:#222}text.tick,text.count{font-size:10px;fill:#222}
#failures li{font-family:monospace}
)css";

// Rows from the data array, thumbnails loaded when their row comes near the
// view, sorting by any column (numbers as numbers, missing values last).
constexpr const char* kScript = R"js(
"use strict";
const columns=["rank","name","status","valid","p01","p50","p99","amplitude","seconds","bytes"];
const body=document.getElementById("rows");
const seen=new IntersectionObserver((entries)=>{for(const e of entries){if(e.isIntersecting){
  const img=e.target;img.src=img.dataset.src;seen.unobserve(img);}}},{rootMargin:"100px"});
function fmt(v,k){if(v===null)return"-";if(k==="valid")return(100*v).toFixed(1)+"%";
  if(k==="bytes")return(v/1e6).toFixed(2)+" MB";if(typeof v==="number")return String(+v.toPrecision(5));return v;}
const rows=ITEMS.map((item,k)=>{const tr=document.createElement("tr");tr.className=item[2];
  const th=document.createElement("td");if(item[10]){const img=document.createElement("img");
  img.width=item[11];img.height=item[12];img.alt="";img.dataset.src=FOLDER+"/"+item[10];
  if(EAGER)img.src=img.dataset.src;else seen.observe(img);th.appendChild(img);}
  tr.appendChild(th);
  columns.forEach((c,i)=>{const td=document.createElement("td");td.textContent=fmt(item[i],c);if(c==="name")td.className="n";
    if(c==="name"&&item[13]){td.title=item[13];}tr.appendChild(td);});
  tr.item=item;return tr;});
function show(order){const f=document.createDocumentFragment();for(const r of order)f.appendChild(r);body.appendChild(f);}
show(rows);
document.querySelectorAll("th[data-k]").forEach((th)=>{th.addEventListener("click",()=>{
  const i=+th.dataset.k;const up=th.getAttribute("aria-sort")!=="ascending";
  document.querySelectorAll("th[aria-sort]").forEach((o)=>o.setAttribute("aria-sort","none"));
  th.setAttribute("aria-sort",up?"ascending":"descending");
  const sorted=rows.slice().sort((a,b)=>{const x=a.item[i],y=b.item[i];
    if(x===null||y===null)return(x===null)-(y===null);
    const c=typeof x==="number"?x-y:String(x).localeCompare(String(y));return up?c:-c;});
  show(sorted);});});
// Failures grouped by their reason, the error line without its program and
// file: one line per reason with its count, the items behind a click.
const fails=document.getElementById("failures");const reasons=new Map();
for(const item of ITEMS){if(item[2]==="failed"){const parts=String(item[13]).split(": ");
  const reason=parts.length>2?parts.slice(2).join(": "):String(item[13]);
  if(!reasons.has(reason))reasons.set(reason,[]);reasons.get(reason).push(item);}}
for(const [reason,items] of [...reasons].sort((a,b)=>b[1].length-a[1].length)){
  const li=document.createElement("li");const group=document.createElement("details");
  const summary=document.createElement("summary");summary.textContent=items.length+" \u00d7 "+reason;
  group.appendChild(summary);const list=document.createElement("ul");
  for(const item of items){const one=document.createElement("li");one.textContent=item[1]+": "+item[13];
    list.appendChild(one);}
  group.appendChild(list);li.appendChild(group);fails.appendChild(li);}
)js";

}  // namespace

// For "out/set.html" this is "set_files": the directory and the last extension go. writeReport
// creates the folder under this name and the page's script loads pictures from it, relative to the
// page.
std::string thumbnailFolderName(const std::string& pagePath) {
    return std::filesystem::path(pagePath).stem().string() + "_files";
}

// Works through the text once, character by character, so the "&" of an entity it has just written
// is not escaped again. Both kinds of quote are replaced, so the result also fits inside an
// attribute value.
std::string escapeHtml(std::string_view text) {
    const std::string shown = escapeOutsideText(text);
    std::string html;
    html.reserve(shown.size());
    for (const char c : shown) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        case '\'':
            html += "&#39;";
            break;
        default:
            html += c;
        }
    }
    return html;
}

// Each reason the items' logs give a share of pixels for (their
// flag_shares, in the order of the first item that names it): how many
// items have any such pixel, the median of those items' shares and the
// largest, with its item. Nothing when no item has a flagged pixel.
std::string flagSection(const std::vector<LoggedItem>& items) {
    // Two lists in step: shares[i] holds, for reasons[i], pairs of the share and the index of its
    // item.
    std::vector<std::string> reasons;
    std::vector<std::vector<std::pair<double, std::size_t>>> shares;
    for (std::size_t k = 0; k < items.size(); ++k) {
        for (const auto& [reason, share] : items[k].flagShares) {
            // Put as "not greater", so that a NaN share is dropped together with the zeros.
            if (!(share > 0)) continue;
            const auto at = std::find(reasons.begin(), reasons.end(), reason);
            const std::size_t index = std::size_t(at - reasons.begin());
            if (at == reasons.end()) {
                reasons.push_back(reason);
                shares.emplace_back();
            }
            shares[index].emplace_back(share, k);
        }
    }
    if (reasons.empty()) return {};
    std::string html =
        "<h2>Flags</h2>\n<table id=\"flags\"><thead><tr><th>reason</th><th>items</th><th>median "
        "share</th><th>largest</th><th>in</th></tr></thead><tbody>";
    for (std::size_t r = 0; r < reasons.size(); ++r) {
        std::vector<double> values;
        for (const auto& [share, k] : shares[r]) values.push_back(share);
        // Pairs compare by share first and by item index second, so among items with equal largest
        // shares the one latest in `items` is named.
        const auto largest = std::max_element(shares[r].begin(), shares[r].end());
        // The median exists for each reason here, because a reason enters the list only together
        // with its first share.
        html += "<tr><td>" + escapeHtml(reasons[r]) + "</td><td>" +
                std::to_string(shares[r].size()) + "</td><td>" + number(*median(values), "%.4g") +
                "</td><td>" + number(largest->first, "%.4g") + "</td><td>" +
                escapeHtml(items[largest->second].name) + "</td></tr>";
    }
    return html + "</tbody></table>\n";
}

// An item's score is its largest distance from the median over three figures, each measured in
// that figure's median absolute deviation, so units do not matter. For depths 10, 11, 12, 13, 30
// the median is 12, the deviations 2, 1, 0, 1, 18 have median 1, and the last item scores 18. A
// figure the item lacks adds nothing, and an item with none of them stays at 0.
std::vector<double> outlierScores(const std::vector<LoggedItem>& items) {
    using Figure = std::optional<double> LoggedItem::*;
    std::vector<double> scores(items.size(), 0);
    for (const Figure figure :
         {&LoggedItem::validShare, &LoggedItem::depthP50, &LoggedItem::amplitudeMedian}) {
        std::vector<double> values;
        for (const LoggedItem& item : items) {
            if (item.*figure) values.push_back(*(item.*figure));
        }
        const std::optional<double> centre = median(values);
        // No item has this figure, so there is nothing to compare.
        if (!centre) continue;
        // Reuses the list for the deviations; the plain values are not needed once the centre is
        // known.
        for (double& value : values) value = std::fabs(value - *centre);
        // A deviation of zero (most items alike) still ranks the others.
        const double spread = std::max(*median(values), 1e-9 * std::max(1.0, std::fabs(*centre)));
        // The floor under `spread` keeps this division defined. If most items share a depth of 12,
        // the floor is 1.2e-8 and a lone 12.5 scores about 4.2e7, while the items at 12 score 0.
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (items[k].*figure) {
                // The maximum, not a sum or mean, so one odd figure is enough to bring an item up.
                scores[k] = std::max(scores[k], std::fabs(*(items[k].*figure) - *centre) / spread);
            }
        }
    }
    // Failed items first, and before them an item that warned and measured
    // nothing: its zeros read as success anywhere else.
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The largest finite value and not infinity, which leaves room above it for the next line.
        // That line runs second, so it wins where both conditions hold.
        if (items[k].status == "failed") scores[k] = std::numeric_limits<double>::max();
        if (items[k].warnedAndEmpty()) scores[k] = std::numeric_limits<double>::infinity();
    }
    return scores;
}

// Builds the whole page as one string and writes no file. `thumbnails` runs in step with `items`
// and is indexed by an item's place in the input, not by its rank, so it needs an entry for each
// item, with an empty file name where there is no picture.
std::string reportPage(const std::vector<LoggedItem>& items,
                       const std::vector<Thumbnail>& thumbnails, const std::string& folderName,
                       bool eager) {
    const LogTotals totals = totalsOf(items);
    const std::vector<double> scores = outlierScores(items);
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices and leaves the items where they are, so an index from `order` fits `items`,
    // `scores` and `thumbnails` alike. Being stable, it keeps items with equal scores in their
    // input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>tandrel-report</title><style>";
    page += kStyle;
    page += "</style></head><body>\n<h1>A data set of " + std::to_string(totals.items) + " " +
            std::string(totals.noun) + "</h1>\n";
    page += "<p id=\"totals\">" + std::to_string(totals.done) + " done" + warnedText(totals) +
            ", " + std::to_string(totals.skipped) + " skipped, " + std::to_string(totals.failed) +
            " failed; " + number(totals.seconds, "%.1f") + " s of work, " +
            number(totals.bytes / 1e6, "%.1f") + " MB written.</p>\n";
    // Left empty here: the script fills the list from the failed items in ITEMS, finding it by
    // this id.
    page += "<h2>Failures, by reason</h2><ul id=\"failures\"></ul>\n";
    if (totals.warned > 0) {
        page += "<h2>Warnings</h2><ul id=\"warnings\">";
        for (const std::size_t k : order) {
            // Lists done items only, outliers first. The first warning is shown and the rest are
            // counted, so an item with three ends in "(and 2 more)".
            if (items[k].status != "done" || items[k].warnings.empty()) continue;
            page +=
                "<li>" + escapeHtml(items[k].name) + ": " + escapeHtml(items[k].warnings.front());
            if (items[k].warnings.size() > 1) {
                page += " (and " + std::to_string(items[k].warnings.size() - 1) + " more)";
            }
            page += "</li>";
        }
        page += "</ul>\n";
    }
    page += "<h2>Histograms</h2>\n";
    // The usable share where the logs give it: an item's valid share is 100 %
    // without --min-amplitude, whatever it measured.
    const bool usable = std::any_of(items.begin(), items.end(),
                                    [](const LoggedItem& item) { return bool(item.usableShare); });
    std::vector<double> shares, depth;
    for (const LoggedItem& item : items) {
        // One kind of share for the whole chart: as soon as one item has a usable share, items
        // without one are left out, so that valid shares are not mixed in under the wrong title.
        if (const auto share = usable ? item.usableShare : item.validShare)
            shares.push_back(*share);
        if (item.depthP50) depth.push_back(*item.depthP50);
    }
    // The axis is fixed at 0 to 1 whatever the shares are, unlike the depth chart's, which spans
    // its own data.
    page += histogram(shares, 0, 1, usable ? "Usable share" : "Valid share");
    // With no depths both iterators are the end and must not be dereferenced, hence the stand-by
    // range of 0 to 1 where the chart is drawn.
    const auto [low, high] = std::minmax_element(depth.begin(), depth.end());
    // The unit in the title when every item gives the same one.
    std::string depthTitle = "Median depth";
    const auto depthItem = std::find_if(items.begin(), items.end(),
                                        [](const LoggedItem& item) { return bool(item.depthP50); });
    // Items without a median depth have no say in the unit, since they are not in the chart. An
    // empty unit on the first item that has a depth leaves the title bare.
    if (depthItem != items.end() && !depthItem->depthUnit.empty() &&
        std::all_of(items.begin(), items.end(), [&](const LoggedItem& item) {
            return !item.depthP50 || item.depthUnit == depthItem->depthUnit;
        })) {
        depthTitle += " in " + depthItem->depthUnit;
    }
    page += histogram(depth, depth.empty() ? 0 : *low, depth.empty() ? 1 : *high, depthTitle);
    page += flagSection(items);
    page += "<h2>Items, outliers first</h2>\n<table><thead><tr><th>depth</th>";
    // The order is shared with the script's `columns` and with the fields written for each item
    // below: `data-k` is the index the script sorts by, so a column added or moved must change in
    // all three. The picture's heading, written above, has no `data-k` and so does not sort.
    const char* headings[] = {"rank", "item", "status",    "valid",   "depth p01",
                              "p50",  "p99",  "amplitude", "seconds", "bytes"};
    for (std::size_t k = 0; k < std::size(headings); ++k) {
        page +=
            "<th data-k=\"" + std::to_string(k) + "\" aria-sort=\"none\">" + headings[k] + "</th>";
    }
    // EAGER, FOLDER and ITEMS have to be declared ahead of kScript, which reads them as soon as it
    // runs.
    page +=
        std::string("</tr></thead><tbody id=\"rows\"></tbody></table>\n<script>\nconst EAGER=") +
        (eager ? "true" : "false") + ";\nconst FOLDER=" + scriptString(folderName) +
        ";\nconst ITEMS=[\n";
    // rank, name, status, valid, p01, p50, p99, amplitude, seconds, bytes,
    // thumbnail, its width, its height, error
    std::size_t rank = 0;
    // Appended piece by piece: a row is built for every item of a large set.
    const auto field = [&page](std::string_view text) {
        // Ends each field with a comma, so the last field of a row is appended without this
        // helper.
        page += text;
        page += ',';
    };
    for (const std::size_t k : order) {
        const LoggedItem& item = items[k];
        page += '[';
        // Ranks count from 1 in the sorted order, so a click on the rank column brings the
        // outliers back to the top.
        field(std::to_string(++rank));
        field(scriptString(item.name));
        field(scriptString(item.status));
        field(optionalNumber(item.validShare, "%.4g"));
        field(optionalNumber(item.depthP01, "%.5g"));
        field(optionalNumber(item.depthP50, "%.5g"));
        field(optionalNumber(item.depthP99, "%.5g"));
        field(optionalNumber(item.amplitudeMedian, "%.4g"));
        field(optionalNumber(item.seconds, "%.3g"));
        field(optionalNumber(item.bytes, "%.0f"));
        // The size is given so that a row has its height before its picture loads.
        const Thumbnail& thumbnail = thumbnails[k];
        // A null here tells the script to make no picture. The two sizes are written all the same,
        // to keep the error at index 13, where the script looks for it.
        field(thumbnail.file.empty() ? std::string("null") : scriptString(thumbnail.file));
        field(std::to_string(thumbnail.width));
        field(std::to_string(thumbnail.height));
        // The script shows this text as the tooltip of the item's name and groups the failures by
        // it.
        page += item.status == "failed" ? scriptString(item.error) : std::string("null");
        // The comma after the last row is allowed because this is a JavaScript array literal; a
        // strict JSON parser would refuse it.
        page += "],\n";
    }
    page += "];\n";
    page += kScript;
    return page + "</script>\n</body></html>\n";
}

}  // namespace tandrel
