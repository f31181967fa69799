'use strict';
// Launches Debian's Chromium through playwright-core with the flags that make WebRTC work on
// loopback, in a scratch folder of its own (profile, TMPDIR, XDG folders) that is removed on close.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.HARNESS_CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  // A hidden or headless page must keep its timers and media running at full rate.
  '--disable-background-timer-throttling',
  '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
  '--autoplay-policy=no-user-gesture-required',
];

const PAGE_SCRIPT = fs.readFileSync(path.join(__dirname, 'page.js'), 'utf8');

// Names of network interfaces other than loopback; tests expect none (a fresh network namespace).
function nonLoopbackInterfaces() {
  return Object.entries(os.networkInterfaces())
    .filter(([, addrs]) => addrs.some((a) => !a.internal))
    .map(([name]) => name);
}

// Starts one browser process. `headless: false` needs a display (DISPLAY set).
async function launchBrowser({ headless = true, launchTimeoutMs = 30000 } = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  const dirs = { profile: 'profile', tmp: 'tmp', config: 'config', cache: 'cache' };
  for (const key of Object.keys(dirs)) {
    dirs[key] = path.join(scratch, dirs[key]);
    fs.mkdirSync(dirs[key]);
  }
  let context;
  try {
    context = await chromium.launchPersistentContext(dirs.profile, {
      executablePath: CHROMIUM,
      headless,
      args: CHROMIUM_ARGS,
      timeout: launchTimeoutMs,
      env: { ...process.env, TMPDIR: dirs.tmp, XDG_CONFIG_HOME: dirs.config, XDG_CACHE_HOME: dirs.cache, HOME: scratch },
      viewport: { width: 1024, height: 640 },
    });
  } catch (e) {
    fs.rmSync(scratch, { recursive: true, force: true });
    throw e;
  }
  let closed = false;
  return {
    context,
    async close() {
      if (closed) return;
      closed = true;
      await context.close().catch(() => {});
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// Pages are served from an address that is never contacted: the browser context answers it itself.
// WebRTC gathers no loopback candidate on an opaque origin such as about:blank, so the page needs
// a real (and secure: localhost) origin.
const PAGE_ORIGIN = 'http://localhost:9/';

// Opens a page that runs the peer script; `onEvent` receives every event object it reports.
async function openPeerPage(context, onEvent, { title = 'peer' } = {}) {
  const page = await context.newPage();
  await page.route(`${PAGE_ORIGIN}**`, (route) => route.fulfill({
    status: 200,
    contentType: 'text/html; charset=utf-8',
    body: `<!doctype html><html><head><title>${title}</title></head><body style="margin:0;background:#111"></body></html>`,
  }));
  await page.exposeBinding('__harnessEvent', (_source, event) => onEvent(event));
  await page.goto(`${PAGE_ORIGIN}${encodeURIComponent(title)}`);
  await page.addScriptTag({ content: PAGE_SCRIPT });
  return page;
}

module.exports = { launchBrowser, openPeerPage, nonLoopbackInterfaces, CHROMIUM_ARGS };
