'use strict';
// Desktop change to decoded frame: the program beside Chromium's own screen capture, in one run, on one
// Xvfb desktop (DISPLAY). desktop_painter paints a frame counter into the desktop 19.5 times a second and
// stamps each frame (CLOCK_MONOTONIC, once the X server has it). Two receivers on pages of one headless
// Chromium (the browser harness, in process) read the counter from every frame as it leaves the
// decoder ("read_counters") and stamp it:
//   - ours: the program publishes the desktop into the local room service, and a subscriber of the
//     room (the service's scripted client, on a harness page) receives it through the service;
//   - Chromium's: a headed Chromium on the same display captures the screen with getDisplayMedia
//     (at most 1024x576 and 20 frames a second, content hint "detail", H.264 at most 3 Mbit/s) and
//     publishes it into the same room (another scripted client, whose page is in that browser).
// The one subscriber receives both tracks on one peer connection, so both take the same road.
// Page times are mapped onto CLOCK_MONOTONIC with the harness's "clock" request (the reply of the
// shortest of nine round trips; node's hrtime counts CLOCK_MONOTONIC too).
//
//   node bench/publisher/latency.js <publisher> <desktop_painter> [warm-up s (25)] [seconds (30)] [busy | light]
//
// bench/publisher/latency runs it in a loopback-only network namespace with its own Xvfb.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.join(__dirname, '..', '..');
const browserDir = path.join(root, 'tests', 'e2e', 'browser');
const serviceDir = path.join(root, 'tools', 'room-service');
const { Harness } = require(path.join(browserDir, 'lib', 'harness'));
const { CHROMIUM_ARGS } = require(path.join(browserDir, 'lib', 'browser'));
const { chromium } = require(path.join(browserDir, 'node_modules', 'playwright-core'));
const { ScriptedClient } = require(path.join(serviceDir, 'lib', 'scripted-client'));
const { loadProtocol } = require(path.join(serviceDir, 'lib', 'proto'));
const jwt = require(path.join(serviceDir, 'lib', 'jwt'));
const psnr = require('./psnr');

const [publisherPath, painterPath] = process.argv.slice(2, 4);
const warmUp = Number(process.argv[4] || 25);
const seconds = Number(process.argv[5] || 30);
const mode = process.argv[6] || 'busy';
if (!publisherPath || !painterPath || !(warmUp >= 0) || !(seconds >= 5) || !['busy', 'light'].includes(mode) || !process.env.DISPLAY) {
  console.error('usage: DISPLAY=:N latency.js <publisher> <desktop_painter> [warm-up s >= 0] [seconds >= 5]');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const monoMs = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(p * (s.length - 1))] : NaN; };
const children = [];
function start(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  return child;
}
function waitLine(child, pattern, ms) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => { rl.close(); reject(new Error(`no line ${pattern} within ${ms} ms`)); }, ms);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); rl.close(); resolve(m); }
    });
  });
}

// The offset that maps a page's performance.now() onto CLOCK_MONOTONIC (ms).
async function pageOffset(harness, pc) {
  let best = null;
  for (let i = 0; i < 9; i += 1) {
    const before = monoMs();
    const { now } = await harness.call({ op: 'clock', pc });
    const after = monoMs();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: (before + after) / 2 - now };
  }
  return best.offset;
}

// Latencies (ms) of the first reading of each counter, against the painter's stamp of that counter.
function latencies(readings, offset, stamps, from) {
  const out = [];
  let unreadable = 0;
  let last = null;
  for (const r of readings) {
    if (r.counter == null) { unreadable += 1; continue; }
    if (r.counter === last) continue;
    last = r.counter;
    const painted = stamps.get(r.counter);
    const at = r.at + offset;
    if (painted == null || painted < from || at < painted) continue;
    out.push(at - painted);
  }
  return { out, unreadable, frames: readings.length };
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'latb-'));
  const env = { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, HOME: scratch };
  let harness = null;
  const closers = [];
  try {
    // The painter, with its stamps: counter -> CLOCK_MONOTONIC ms of its latest frame.
    const stamps = new Map();
    // Both senders capture on a timer of 20 a second. A painter at exactly 20 a second keeps one phase
    // against each timer for the whole run, which puts a fixed 0-50 ms, the luck of the start, into
    // each sender's figure. At 19.5 a second each painted frame lands 1.3 ms later against the timers
    // than the one before, so every phase comes round every 2 s and both figures carry the same
    // average wait. LATENCY_PAINT_FPS=20 measures the fixed phase instead.
    const paintFps = process.env.LATENCY_PAINT_FPS || '19.5';
    const painter = start(painterPath, [paintFps, '0', mode], { ...env, PAINTER_STAMPS: '1' });
    await waitLine(painter, /^painter: ready/, 10000);
    readline.createInterface({ input: painter.stdout }).on('line', (line) => {
      const [c, ns] = line.split(' ');
      if (ns) stamps.set(Number(c), Number(ns) / 1e6);
    });

    // The room service, and the program publishing into it.
    const secret = jwt.generateSecret();
    const service = start('node', [path.join(serviceDir, 'bin', 'room-service.js'), '--port', '0', '--control-port', '0', '--quiet'],
      { ...env, ROOM_SERVICE_SECRET: secret, TMPDIR: scratch, XDG_CONFIG_HOME: scratch, XDG_CACHE_HOME: scratch });
    const [, url] = await waitLine(service, /ROOM_SERVICE_READY url=(\S+)/, 30000);
    const program = start(publisherPath, [], {
      DISPLAY: env.DISPLAY, TORVEL_FAST_PUBLISHER_ENABLE: '1', VELMORA_URL: url,
      VELMORA_TOKEN: jwt.sign(secret, { room: 'bench', identity: 'desktop' }),
    });
    let programErr = '';
    program.stderr.on('data', (d) => { programErr += d; });
    await waitLine(program, /^TORVEL_FAST_READY$/, 20000);

    // The receivers.
    const clients = new Map();
    harness = new Harness({ onEvent: (e) => { for (const c of clients.values()) c.onHarnessEvent(e); } });
    await harness.start();
    const protocol = await loadProtocol();
    const viewer = new ScriptedClient({ protocol, harness, name: 'viewer' });
    clients.set('viewer', viewer);
    await viewer.connect(url, jwt.sign(secret, { room: 'bench', identity: 'viewer' }));
    await viewer.connected();
    await viewer.decoded(5, 20000);

    // Chromium sharing the same screen, a participant of the same room: a scripted client of the
    // service whose page is in a headed Chromium on the display (a second harness over that browser).
    const profile = path.join(scratch, 'sender');
    fs.mkdirSync(profile);
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', headless: false,
      // Without the fake media flags: with them the screen capture does not start ("Could not start
      // video source"); the page is granted the camera permission instead, which loopback ICE needs.
      args: [...CHROMIUM_ARGS.filter((a) => !/fake/.test(a)), '--auto-select-desktop-capture-source=Entire screen',
        '--window-position=1300,80', '--window-size=560,420'],
      env: { ...env, TMPDIR: scratch, XDG_CONFIG_HOME: scratch, XDG_CACHE_HOME: scratch },
    });
    await context.grantPermissions(['camera', 'microphone']);
    let share = null;
    const senderHarness = new Harness({ onEvent: (e) => { if (share) share.onHarnessEvent(e); } });
    senderHarness.browser = { context, close: () => context.close().catch(() => {}) };
    closers.push(() => senderHarness.close());
    // The page keeps the peer connections it makes, so that the captured track can be added to one.
    const pageScript = `(() => { const Real = window.RTCPeerConnection; window.__pcs = [];
      window.RTCPeerConnection = function (...a) { const pc = new Real(...a); window.__pcs.push(pc); return pc; };
      window.RTCPeerConnection.prototype = Real.prototype; })()`;
    share = new ScriptedClient({ protocol, harness: senderHarness, name: 'share', pageScript });
    await share.connect(url, jwt.sign(secret, { room: 'bench', identity: 'chromium' }));
    await share.connected();
    share.sendRequest('add_track', { cid: 'screen-1', name: 'screen', type: 1, width: 1024, height: 576, source: 3 });
    const shared = (await share.next('track_published', (v) => v.cid === 'screen-1')).value.track;
    const settings = await (await senderHarness.page('share')).evaluate(async () => {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: { max: 1024 }, height: { max: 576 }, frameRate: 20 }, audio: false });
      const track = stream.getVideoTracks()[0];
      track.contentHint = 'detail';
      const t = window.__pcs[0].addTransceiver(track, { direction: 'sendonly', streams: [stream], sendEncodings: [{ maxBitrate: 3000000, maxFramerate: 20 }] });
      t.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /H264|rtx/i.test(c.mimeType)));
      return track.getSettings();
    });
    console.log(`chromium captures ${settings.width}x${settings.height} at ${settings.frameRate} fps (${settings.displaySurface})`);
    await share.negotiate();
    // The viewer's sections of the two tracks, from the service's answers.
    const mids = {};
    const end = Date.now() + 20000;
    while (!(mids.ours && mids.chromium)) {
      if (Date.now() > end) throw new Error(`the viewer did not get both tracks: ${JSON.stringify(mids)}`);
      for (const m of viewer.messages.filter((x) => x.kind === 'answer' || x.kind === 'offer')) {
        for (const [mid, track] of Object.entries(m.value.mid_to_track_id || {})) {
          if (track === shared.sid) mids.chromium = mid;
          else if (track) mids.ours = mid;
        }
      }
      await sleep(200);
    }
    const rx = viewer.receivingPc();
    const read = (which) => harness.call({ op: 'read_counters', pc: rx, mid: mids[which] });

    // Warm-up, then both readers for the same span.
    await sleep(2000);
    await read('ours');
    await read('chromium');
    await sleep(warmUp * 1000);
    await read('ours');
    await read('chromium');
    const from = monoMs();
    // Picture quality over the same span: frames of both tracks against the painter's picture (psnr.js).
    const quality = await psnr.start({ harness, pc: rx, mids, seconds, stamps });
    const ours = [];
    const theirs = [];
    for (let t = 0; t < seconds; t += 5) {
      await sleep(5000);
      ours.push(...await read('ours'));
      theirs.push(...await read('chromium'));
    }
    const offset = await pageOffset(harness, rx);
    const oursL = latencies(ours, offset, stamps, from);
    const theirsL = latencies(theirs, offset, stamps, from);
    const show = (name, l) => console.log(`${name}: median ${pct(l.out, 0.5).toFixed(1)} ms (p10 ${pct(l.out, 0.1).toFixed(1)}, p90 ${pct(l.out, 0.9).toFixed(1)}), ` +
      `${(l.out.length / seconds).toFixed(1)} distinct frames a second read, ${l.frames} frames decoded, ${l.unreadable} unreadable`);
    console.log(`desktop change to decoded frame over ${seconds} s after ${warmUp} s of warm-up (${mode} desktop):`);
    show('  the program through the room service', oursL);
    show('  Chromium getDisplayMedia through the room service', theirsL);
    // What the receiver spent on each track (its inbound-rtp statistics over the whole run).
    const stats = await harness.call({ op: 'get_stats', pc: rx, type: 'inbound-rtp' });
    for (const [which, mid] of Object.entries(mids)) {
      const st = stats.find((x) => x.kind === 'video' && x.mid === mid);
      if (!st) continue;
      const per = (total, count) => (count ? (1000 * total) / count : NaN).toFixed(1);
      console.log(`  receiver, ${which}: jitter buffer ${per(st.jitterBufferDelay, st.jitterBufferEmittedCount)} ms a frame ` +
        `(target ${per(st.jitterBufferTargetDelay, st.jitterBufferEmittedCount)}, minimum ${per(st.jitterBufferMinimumDelay, st.jitterBufferEmittedCount)}), ` +
        `decode ${per(st.totalDecodeTime, st.framesDecoded)} ms, assembly ${per(st.totalAssemblyTime, st.framesAssembledFromMultiplePackets)} ms, ` +
        `${st.frameWidth}x${st.frameHeight}, ${st.packetsLost} packets lost, ${st.nackCount} NACKs, ${st.pliCount} PLIs, ` +
        `${st.framesDropped} frames dropped, ${(st.bytesReceived / st.framesDecoded / 1000).toFixed(1)} kB a frame`);
    }
    const ratio = pct(oursL.out, 0.5) / pct(theirsL.out, 0.5);
    console.log(`  ratio of the medians (ours / Chromium's): ${ratio.toFixed(2)}`);
    await quality.report({ tool: path.join(path.dirname(painterPath), 'psnr'), mode });
    if (programErr) console.log(`standard error of the program: ${programErr}`);
    return Number.isFinite(ratio) ? 0 : 1;
  } finally {
    for (const close of closers.reverse()) await Promise.resolve(close()).catch(() => {});
    if (harness) await harness.close().catch(() => {});
    for (const c of children.reverse()) c.kill('SIGTERM');
    await sleep(500);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => { console.error(`latency: ${e.stack || e}`); for (const c of children) c.kill('SIGKILL'); process.exit(1); });
