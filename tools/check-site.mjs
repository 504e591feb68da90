// Checks the built web site as a person sees it: headless Chromium loads the
// home page, the reference index, a reference topic with formulas and the
// article, each served from build/site over HTTP on the loopback address,
// and the check fails on
//   - an error in the page's console, or a script error;
//   - a request that fails or is answered with an error status, or any
//     request that leaves the site (the site must work without a network);
//   - an image that does not load, or a page with fewer figures than it has;
//   - an internal link to a page or an anchor that does not exist.
// It takes a screenshot of the whole reference index.
//
//   node tools/check-site.mjs SITE_DIR TOOLS_DIR SCREENSHOT
//
// TOOLS_DIR holds node_modules with playwright-core (tools/build-site.sh
// installs it); CHROMIUM names the browser (default /usr/bin/chromium).
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const [siteDir, toolsDir, screenshot] = process.argv.slice(2);
if (!siteDir || !toolsDir || !screenshot) {
  console.error("usage: node tools/check-site.mjs SITE_DIR TOOLS_DIR SCREENSHOT");
  process.exit(2);
}
const { chromium } = createRequire(path.resolve(toolsDir, "package.json"))("playwright-core");

// The pages, with the least number of figures (images other than the logo)
// each must show: the README's on the home page, the vignette's two in the
// article.
const pages = [
  { path: "index.html", figures: 1 },
  { path: "reference/index.html", figures: 0, screenshot: true },
  { path: "reference/Velqor-package.html", figures: 0, math: true },
  { path: "articles/velqor.html", figures: 2 },
];

const contentTypes = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".json": "application/json", ".xml": "application/xml", ".txt": "text/plain",
  ".png": "image/png", ".jpg": "image/jpeg", ".svg": "image/svg+xml", ".ico": "image/x-icon",
  ".woff": "font/woff", ".woff2": "font/woff2", ".ttf": "font/ttf", ".otf": "font/otf",
  ".eot": "application/vnd.ms-fontobject",
};

// The file a URL path names inside the site (a folder's index.html), or null.
function siteFile(urlPath) {
  let relative;
  try {
    relative = decodeURIComponent(urlPath.split("?")[0]);
  } catch {
    return null;
  }
  const file = path.resolve(siteDir, "." + relative);
  if (file !== path.resolve(siteDir) && !file.startsWith(path.resolve(siteDir) + path.sep)) {
    return null;
  }
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) return path.join(file, "index.html");
  return fs.existsSync(file) ? file : null;
}

const server = http.createServer((request, response) => {
  const file = siteFile(request.url);
  if (!file) {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
    return;
  }
  const type = contentTypes[path.extname(file).toLowerCase()] || "application/octet-stream";
  response.writeHead(200, { "Content-Type": type });
  fs.createReadStream(file).pipe(response);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// Ids of the elements of a site page, read once per page.
const pageIds = new Map();
function idsOf(pagePath) {
  if (!pageIds.has(pagePath)) {
    const file = siteFile(pagePath);
    const ids = new Set();
    if (file) {
      for (const match of fs.readFileSync(file, "utf8").matchAll(/\sid="([^"]*)"/g)) {
        ids.add(match[1]);
      }
    }
    pageIds.set(pagePath, file ? ids : null);
  }
  return pageIds.get(pagePath);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  // Playwright starts the browser with a new, empty profile each time.
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let failures = 0;
try {
  for (const target of pages) {
    const problems = [];
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.route("**/*", (route) => {
      const url = route.request().url();
      if (url.startsWith(origin + "/")) return route.continue();
      problems.push(`request leaving the site: ${url}`);
      return route.abort();
    });
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console error: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
    page.on("requestfailed", (request) => {
      if (request.url().startsWith(origin + "/")) {
        problems.push(`failed request: ${request.url()} (${request.failure()?.errorText})`);
      }
    });
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });

    let summary = "";
    try {
      summary = await checkPage(page, target, problems);
    } catch (error) {
      problems.push(`check stopped: ${error.message.split("\n")[0]}`);
    }
    await context.close();
    if (problems.length > 0) {
      failures += problems.length;
      console.log(`FAIL ${target.path}: ${summary}`);
      for (const problem of problems) console.log(`  ${problem}`);
    } else {
      console.log(`ok   ${target.path}: ${summary}`);
    }
  }
} finally {
  await browser.close();
  server.close();
}
if (failures > 0) {
  console.log(`Site check failed: ${failures} problem(s).`);
  process.exit(1);
}
console.log(`Site check passed; screenshot of the reference index in ${screenshot}.`);

// Loads one page, adds what is wrong with it to `problems` and returns what
// it saw.
async function checkPage(page, target, problems) {
  await page.goto(`${origin}/${target.path}`, { waitUntil: "load", timeout: 60000 });
  await page.waitForLoadState("networkidle", { timeout: 60000 });
  if (target.math) {
    // MathJax typesets after the page has loaded; its fonts come last.
    await page.waitForFunction(
      () => window.MathJax && window.MathJax.Hub && window.MathJax.Hub.queue.pending === 0 &&
        document.querySelectorAll(".MathJax, .MathJax_Display").length > 0,
      null, { timeout: 30000 }).catch(() => problems.push("formulas not typeset by MathJax"));
    await page.waitForLoadState("networkidle", { timeout: 60000 });
  }

  // Images: every one must have loaded (lazy ones are asked to load now).
  const images = await page.evaluate(async () => {
    const all = Array.from(document.images);
    for (const image of all) image.loading = "eager";
    await Promise.all(all.map((image) => image.complete ? null : new Promise((resolve) => {
      image.addEventListener("load", resolve);
      image.addEventListener("error", resolve);
      setTimeout(resolve, 30000);
    })));
    return all.map((image) => ({
      src: image.currentSrc || image.src, loaded: image.complete && image.naturalWidth > 0,
      logo: image.classList.contains("logo"),
    }));
  });
  for (const image of images) if (!image.loaded) problems.push(`image not loaded: ${image.src}`);
  const figures = images.filter((image) => !image.logo).length;
  if (figures < target.figures) {
    problems.push(`${figures} figure(s), where ${target.figures} or more were expected`);
  }

  // Internal links: the page must exist and so must the anchor.
  const links = await page.evaluate(() => {
    const targets = Array.from(document.querySelectorAll("a[href]"), (a) => a.href);
    const index = document.querySelector("#search-input[data-search-index]");
    if (index) targets.push(new URL(index.dataset.searchIndex, document.baseURI).href);
    return targets;
  });
  let internal = 0;
  for (const link of new Set(links)) {
    if (!link.startsWith(origin + "/")) continue;
    internal += 1;
    const url = new URL(link);
    const file = siteFile(url.pathname);
    if (!file) {
      problems.push(`broken link: ${url.pathname}`);
      continue;
    }
    const anchor = decodeURIComponent(url.hash.slice(1));
    if (anchor && file.endsWith(".html")) {
      const ids = idsOf(url.pathname);
      const here = url.pathname === new URL(page.url()).pathname &&
        await page.evaluate((id) => document.getElementById(id) !== null, anchor);
      if (!here && !(ids && ids.has(anchor))) {
        problems.push(`broken anchor: ${url.pathname}#${anchor}`);
      }
    }
  }

  if (target.screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  return `${figures} figure(s), ${internal} internal link(s)`;
}
