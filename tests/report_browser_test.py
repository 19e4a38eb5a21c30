#!/usr/bin/env python3
"""tandrel-report's page opened in Debian's headless chromium, as a user opens it.

A small data set (good exposures, a damaged one, a file whose name is markup)
through tandrel-batch and tandrel-report: the page loads with no console
error, has one table row per item, shows the markup name as text, its
thumbnails decode, and sorting by a column orders the rows. Then 10,000 items:
the page's HTML stays under 2 MB and no thumbnail is fetched before its row is
scrolled into view. A screenshot is kept as report_screenshot.png in the
current folder.

Binaries from TANDREL_BATCH_BINARY, TANDREL_REPORT_BINARY, SYNTH_FRAMES_BINARY.
Exits 77 (skipped) without chromium (`scripts/install-deps.sh browser`).
"""
import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

BATCH = os.environ["TANDREL_BATCH_BINARY"]
REPORT = os.environ["TANDREL_REPORT_BINARY"]
SYNTH = os.environ["SYNTH_FRAMES_BINARY"]
MARKUP = "<img src=x onerror=console.error('markup-ran')>"
CONSOLE = re.compile(r'INFO:CONSOLE[^\]]*\] "(.*)", source: ')


def fail(message):
    print("report_browser_test: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, cwd, allowed=(0,)):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)
    if result.returncode not in allowed:
        fail(f"{command[0]} exited {result.returncode}: {result.stderr}")
    return result


def chromium(url, *extra, budget=5000):
    """The DOM after the page's scripts ran, and every console message."""
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr",
               "--v=0", f"--virtual-time-budget={budget}", "--window-size=1200,900", *extra, url]
    result = subprocess.run(command, capture_output=True, text=True, timeout=180)
    return result.stdout, CONSOLE.findall(result.stderr)


def evaluate_in_real_time(url, expression, seconds=60):
    """The value of a promise-returning `expression` in the loaded page, in
    real time: over the DevTools protocol on a pipe (--remote-debugging-pipe,
    the browser reading fd 3 and writing fd 4, messages ended by a NUL), not
    with --virtual-time-budget, whose timers run on while a loaded machine
    makes the page's frames, and so its observers, late."""
    # The browser's ends, moved above 9 so that placing them at 3 and 4
    # cannot overwrite one with the other.
    to_browser_read, to_browser = os.pipe()
    from_browser, from_browser_write = os.pipe()
    ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_read, from_browser_write)]
    os.close(to_browser_read)
    os.close(from_browser_write)
    command = ("exec chromium --headless --no-sandbox --disable-gpu --remote-debugging-pipe "
               f"--window-size=1200,900 about:blank 3<&{ends[0]} 4>&{ends[1]} {ends[0]}<&- {ends[1]}>&-")
    browser = subprocess.Popen(["bash", "-c", command], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               pass_fds=ends)
    for fd in ends:
        os.close(fd)
    pending = b""
    next_id = 0

    def call(method, params=None, session=None):
        nonlocal pending, next_id
        next_id += 1
        message = {"id": next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in pending:
                if not select.select([from_browser], [], [], seconds)[0]:
                    fail(f"chromium gave no answer to {method} in {seconds} s")
                chunk = os.read(from_browser, 1 << 16)
                if not chunk:
                    fail(f"chromium closed its DevTools pipe during {method}")
                pending += chunk
            reply, pending = pending.split(b"\0", 1)
            reply = json.loads(reply)
            if reply.get("id") == next_id:
                if "error" in reply:
                    fail(f"DevTools {method}: {reply['error']}")
                return reply["result"]

    try:
        target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        call("Page.navigate", {"url": url}, session)
        # The page's own script has run once its rows are in the document.
        ready = "new Promise(r=>{const t=()=>document.readyState==='complete'?r(1):setTimeout(t,50);t();})"
        call("Runtime.evaluate", {"expression": ready, "awaitPromise": True}, session)
        result = call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                           "returnByValue": True, "timeout": seconds * 1000},
                      session)
        if "exceptionDetails" in result:
            fail(f"the check threw: {result['exceptionDetails']}")
        return result["result"]["value"]
    finally:
        try:
            call("Browser.close")
        except SystemExit:
            pass
        os.close(to_browser)
        os.close(from_browser)
        try:
            browser.wait(timeout=30)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def with_check(page, script):
    """The page with a test script after its own, beside it (same thumbnails)."""
    html = page.read_text(encoding="utf-8")
    checked = page.with_name("check_" + page.name)
    checked.write_text(html.replace("</body>", "<script>\n" + script + "\n</script>\n</body>"),
                       encoding="utf-8")
    return checked.as_uri()


def small_data_set(folder):
    rec = folder / "rec"
    rec.mkdir()
    for seed, name in enumerate(["e0", "e1", "e2", "e3", "far"]):
        run([SYNTH, "--size", "64x48", "--noise", "0.01", "--seed", str(seed + 1), f"rec/{name}"], folder)
    # Frames without the channel read: converted as zeros, with a warning.
    run([SYNTH, "--size", "64x48", "--channels", "y", "rec/grey"], folder)
    for k in range(4):
        shutil.copy(rec / f"e0_{k}.exr", rec / f"{MARKUP}_{k}.exr")
    (rec / "e2_2.exr").write_text("not a frame\n")
    (rec / "e3_1.exr").write_text("not a frame\n")  # the same reason: one group of two
    run([BATCH, "--pattern", "rec/*_0.exr", "--out", "maps", "--format", "exr", "--log", "log/run.jsonl"],
        folder, allowed=(2,))
    run([REPORT, "log/run.jsonl", "out/report.html"], folder)
    return folder / "out/report.html", 7


def check_small(folder):
    page, items = small_data_set(folder)
    dom, console = chromium(page.as_uri(), "--dump-dom")
    errors = [line for line in console if "rror" in line or "markup-ran" in line]
    if errors:
        fail(f"console errors: {errors}")
    rows = dom.count("<tr class=")
    if rows != items:
        fail(f"{rows} table rows for {items} items")
    if "&lt;img src=x onerror=console.error('markup-ran')&gt;" not in dom:
        fail("the markup file name is not shown as text")
    if "<img src=\"x\"" in dom or "<img src=x" in dom:
        fail("the markup file name became an element")

    # The totals count the warned item apart; its warning is listed, and it
    # ranks first: it measured nothing, which reads as success elsewhere.
    _, console = chromium(with_check(page, """
console.log("warned "+encodeURIComponent(JSON.stringify({totals:document.querySelector("#totals").textContent,
  warnings:[...document.querySelectorAll("#warnings > li")].map(li=>li.textContent),
  first:document.querySelector("#rows tr").textContent})));
"""))
    warned_lines = [line for line in console if line.startswith("warned ")]
    if not warned_lines:
        fail(f"the warnings check did not run: {console}")
    # URI-encoded: the warning's own quotes would be escaped in the console line.
    warned = json.loads(urllib.parse.unquote(warned_lines[0][len("warned "):].strip('"')))
    if (not warned["totals"].startswith("5 done (1 with warnings), 0 skipped, 2 failed")
            or len(warned["warnings"]) != 1 or "grey" not in warned["warnings"][0]
            or "channel" not in warned["warnings"][0] or "grey" not in warned["first"]):
        fail(f"the warned item: {warned}")

    # Every thumbnail decodes in the browser, at the size the page gives it.
    thumbnails = sorted(p.name for p in (folder / "out/report_files").iterdir())
    if len(thumbnails) != 5:  # e0, e1, far, grey and the markup name; e2 and e3 failed
        fail(f"thumbnails {thumbnails}")
    _, console = chromium(with_check(page, """
const names=%s;let left=names.length;
for(const n of names){const i=new Image();i.onload=()=>{console.log("decoded "+n+" "+i.naturalWidth+"x"+i.naturalHeight);};
i.onerror=()=>{console.log("undecodable "+n);};i.src=FOLDER+"/"+n;}
""" % json.dumps(thumbnails)))
    decoded = [line for line in console if line.startswith("decoded ")]
    if len(decoded) != 5 or any(not line.endswith(" 64x48") for line in decoded):
        fail(f"thumbnails decoded: {console}")

    # A click on a heading sorts by that column, a second click reverses.
    _, console = chromium(with_check(page, """
function column(k){return [...document.querySelectorAll("#rows tr")].map(r=>r.children[k+1].textContent);}
const p50=document.querySelector('th[data-k="5"]');
p50.click();const up=column(5);p50.click();const down=column(5);
console.log("sorted "+JSON.stringify([up,down]));
"""))
    sorted_lines = [line for line in console if line.startswith("sorted ")]
    if not sorted_lines:
        fail(f"the sorting check did not run: {console}")
    up, down = json.loads(sorted_lines[0][len("sorted "):].replace('\\"', '"'))
    values = [float(v) for v in up if v != "-"]
    if values != sorted(values) or up[len(values):] != ["-"] * (len(up) - len(values)):
        fail(f"ascending p50 order: {up}")
    if [float(v) for v in down if v != "-"] != sorted(values, reverse=True):
        fail(f"descending p50 order: {down}")

    # Failures one line per reason with its count, the items behind a click:
    # closed when the page opens, shown once the line is clicked.
    _, console = chromium(with_check(page, """
const groups=[...document.querySelectorAll("#failures > li > details")].map(d=>{
  const shown=()=>[...d.querySelectorAll("ul > li")].filter(li=>li.checkVisibility()).length;
  const closed=shown();d.querySelector("summary").click();
  return {summary:d.querySelector("summary").textContent,items:d.querySelectorAll("ul > li").length,
          closed,opened:shown()};});
console.log("failures "+JSON.stringify(groups));
"""))
    failure_lines = [line for line in console if line.startswith("failures ")]
    if not failure_lines:
        fail(f"the failures check did not run: {console}")
    groups = json.loads(failure_lines[0][len("failures "):].replace('\\"', '"'))
    if (len(groups) != 1 or groups[0]["items"] != 2 or not groups[0]["summary"].startswith("2 \u00d7 ")
            or groups[0]["closed"] != 0 or groups[0]["opened"] != 2):
        fail(f"failures by reason: {groups}")

    # Each histogram has its axes, the ends of its values and its largest
    # count, a count over every bar that has one, and the two stand apart.
    _, console = chromium(with_check(page, """
const figures=[...document.querySelectorAll("svg.histogram")].map(s=>({
  caption:s.closest("figure").querySelector("figcaption").textContent,axes:s.querySelectorAll("line.axis").length,ticks:[...s.querySelectorAll("text.tick")].map(t=>t.textContent),
  counts:[...s.querySelectorAll("text.count")].map(t=>+t.textContent).reduce((a,b)=>a+b,0),
  box:s.closest("figure").getBoundingClientRect().toJSON()}));
console.log("histograms "+JSON.stringify(figures));
"""))
    histogram_lines = [line for line in console if line.startswith("histograms ")]
    if not histogram_lines:
        fail(f"the histogram check did not run: {console}")
    figures = json.loads(histogram_lines[0][len("histograms "):].replace('\\"', '"'))
    # The share counted is the usable one, which tandrel-batch logs.
    if (len(figures) != 2 or not figures[0]["caption"].startswith("Usable share")
            or not figures[1]["caption"].startswith("Median depth in m (")):
        fail(f"histograms: {figures}")
    for figure in figures:
        if figure["axes"] != 2 or len(figure["ticks"]) != 5 or figure["counts"] != items - 2:
            fail(f"a histogram without its axes, ticks or counts: {figure}")
    first, second = (figure["box"] for figure in figures)
    if not (first["right"] <= second["left"] or first["bottom"] <= second["top"]):
        fail(f"the histograms overlap: {first} {second}")

    shot = Path.cwd() / "report_screenshot.png"
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=3000",
                    "--window-size=1200,900", f"--screenshot={shot}", page.as_uri()],
                   capture_output=True, timeout=180)
    if not shot.exists() or shot.stat().st_size == 0:
        fail("no screenshot")


def check_large(folder):
    """10,000 records naming the same depth map: the page's size and its
    fetches before any scrolling."""
    count = 10000
    (folder / "big").mkdir()
    depth = next((folder / "maps").glob("e0_depth.exr"))
    with open(folder / "big/run.jsonl", "w") as log:
        for k in range(count):
            record = {"line": k + 1, "item": k, "fields": [f"rec/x{k:05d}_0.exr"],
                      "outputs": [str(depth)], "status": "failed" if k % 97 == 0 else "done",
                      "exit_status": 0, "error": "tandrel: x: damaged" if k % 97 == 0 else "",
                      "seconds": 0.05, "peak_memory_bytes": 1, "bytes": 4915200,
                      "valid_share": 0.9 + (k % 10) / 100, "depth_p01": 0.5, "depth_p50": 3 + k % 7,
                      "depth_p99": 6.5, "depth_unit": "m", "amplitude_median": 0.2,
                      "saturated_share": None, "flag_shares": {}}
            log.write(json.dumps(record) + "\n")
    run([REPORT, "--thumbnail-width", "16", "big/run.jsonl", "big/page.html"], folder)
    size = (folder / "big/page.html").stat().st_size
    if size > 2_000_000:
        fail(f"10,000 items: the page is {size} bytes")
    # An image is fetched once the page gives it a src (file:// makes no
    # resource timing entries). The first fetches after the scroll are
    # waited for in real time, up to 20 s: the observers run with the page's
    # frames, which a loaded machine makes late.
    rows, before, after = evaluate_in_real_time((folder / "big/page.html").as_uri(), """
new Promise(done => {
  const pngs = () => document.querySelectorAll("#rows img[src]").length;
  const rows = document.querySelectorAll("#rows tr").length;
  // Unscrolled: two frames and half a second, for the rows in view.
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const before = pngs();
    window.scrollTo(0, document.body.scrollHeight / 2);
    const started = performance.now();
    const poll = () => pngs() === 0 && performance.now() - started < 20000
        ? setTimeout(poll, 50) : done([rows, before, pngs()]);
    setTimeout(poll, 50);
  }, 500)));
})
""")
    if rows != count:
        fail(f"{rows} rows for {count} items")
    # Unscrolled, the window shows the failed items (outliers first), which
    # have no thumbnail; scrolled halfway, the few dozen rows in view.
    if before != 0 or not 0 < after < 100:
        fail(f"thumbnails fetched: {before} before scrolling, {after} after")
    print(f"report_browser_test: 10,000 items: page {size} bytes; thumbnails fetched: "
          f"{before} unscrolled, {after} scrolled halfway")

    # --eager, for pages to print or screenshot: every thumbnail with the page.
    run([REPORT, "--eager", "--thumbnail-width", "16", "big/run.jsonl", "big/eager.html"], folder)
    rows, given = evaluate_in_real_time((folder / "big/eager.html").as_uri(), """
new Promise(done => requestAnimationFrame(() => done([
  document.querySelectorAll("#rows tr").length, document.querySelectorAll("#rows img[src]").length])))
""")
    with_thumbnail = count - len(range(0, count, 97))
    if rows != count or given != with_thumbnail:
        fail(f"--eager: {given} of {with_thumbnail} thumbnails given with the page, {rows} rows")


def main():
    if shutil.which("chromium") is None:
        print("report_browser_test: skipped, no chromium (scripts/install-deps.sh browser)")
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="tandrel-report-") as name:
        folder = Path(name)
        check_small(folder)
        check_large(folder)
    print("report_browser_test: passed")


if __name__ == "__main__":
    main()
