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
// Over the measured window rtp_timing.py records every RTP packet on the namespace's loopback (the
// interface's timestamps, mapped onto CLOCK_MONOTONIC). Each decoded frame's reading has its RTP time,
// which the service forwards unchanged, so a frame joins: its counter -> the painter's stamp; its RTP
// time -> its first and last packet from the sender to the service and its last packet from the
// service to the subscriber. The capture instant is the frame's RTP time (90 kHz) plus an offset of
// the stream's own: a captured frame that shows counter c was read after c was painted and before
// c+1 was, so every frame bounds that offset from both sides; the offset is taken in the middle of the
// range the bounds of the most frames share, and that range's width is the uncertainty of the capture
// instant. CPU over the window: the program's utime + stime, and those of the headed Chromium's whole
// process tree (browser, GPU, renderers, utilities).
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

// The packets rtp_timing.py recorded: stream "<src port>><dst port>/<ssrc>" -> RTP time -> frame.
function readPackets(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const [, before, after, dropped, unmapped] = (lines[0].match(/^# clocks (\S+) (\S+) (\d+) (\d+)/) || []).map(Number);
  if (!Number.isFinite(before)) throw new Error(`${file}: no clock line`);
  const streams = new Map();
  for (const line of lines.slice(1)) {
    if (!line) continue;
    const [at, sport, dport, ssrc, ts, marker, size] = line.split(' ').map(Number);
    const key = `${sport}>${dport}/${ssrc}`;
    let st = streams.get(key);
    if (!st) streams.set(key, st = { key, sport, dport, ssrc, frames: new Map(), packets: 0 });
    st.packets += 1;
    const f = st.frames.get(ts);
    if (!f) st.frames.set(ts, { first: at, last: at, bytes: size, packets: 1, marker });
    else { f.first = Math.min(f.first, at); f.last = Math.max(f.last, at); f.bytes += size; f.packets += 1; f.marker |= marker; }
  }
  return { streams, moved: after - before, dropped, unmapped };
}

// The first reading of each counter that has an RTP time, a painter's stamp of the counter and of the
// next one, all within the window.
function decodedFrames(readings, offset, stamps, from) {
  const out = [];
  let last = null;
  for (const r of readings) {
    if (r.counter == null || r.counter === last) continue;
    last = r.counter;
    const painted = stamps.get(r.counter);
    const next = stamps.get((r.counter + 1) & 0xffff);
    if (r.rtp == null || painted == null || next == null || painted < from || next < painted) continue;
    out.push({ counter: r.counter, rtp: r.rtp, painted, next, decoded: r.at + offset });
  }
  return out;
}

// One stream's legs on the wire: towards the subscriber (its SSRC there, to the subscriber's port) and
// from the sender to the service (of the other streams carrying the same RTP times, the one whose
// packets come first: the others are the service's copies to other participants).
function legsOf(streams, frames, ssrc, viewerPort) {
  const toViewer = [...streams.values()].filter((s) => s.ssrc === ssrc && (viewerPort == null || s.dport === viewerPort));
  if (toViewer.length !== 1) throw new Error(`${toViewer.length} streams of SSRC ${ssrc} to the subscriber's port ${viewerPort} on the wire`);
  const sub = toViewer[0];
  const times = frames.map((f) => f.rtp).filter((ts) => sub.frames.has(ts));
  const candidates = [...streams.values()].filter((s) => s !== sub).map((s) => {
    const common = times.filter((ts) => s.frames.has(ts));
    const lead = common.map((ts) => s.frames.get(ts).first - sub.frames.get(ts).first);
    return { s, common: common.length, lead: pct(lead, 0.5) };
  });
  const most = Math.max(0, ...candidates.map((c) => c.common));
  const source = candidates.filter((c) => c.common > 0 && c.common >= 0.8 * most).sort((a, b) => a.lead - b.lead)[0];
  return { sub, source: source && source.s, onSub: times.length, onBoth: source ? source.common : 0,
    copies: candidates.filter((c) => c.common > 0 && c.common >= 0.8 * most && c !== source).map((c) => c.s) };
}

// The capture offset (ms, CLOCK_MONOTONIC less the RTP time from the first frame). Each frame bounds it,
// stamp(c) <= capture < stamp(c+1); a sender that stamps the RTP time some varying time after it read
// the desktop moves single frames' bounds, so the offset is taken in the middle of the widest range
// that the bounds of the most frames share. Both senders count RTP time from the monotonic clock, so
// no drift is assumed unless one puts more than 2 % more frames inside their bounds.
function captureOffset(frames) {
  const r0 = frames[0].rtp;
  const xs = frames.map((f) => ((f.rtp - r0) | 0) / 90);
  const at = (d) => {
    const events = [];
    frames.forEach((f, i) => {
      events.push([f.painted - xs[i] * (1 + d), 1]);
      events.push([f.next - xs[i] * (1 + d), -1]);
    });
    events.sort((p, q) => p[0] - q[0] || p[1] - q[1]);
    let count = 0;
    let best = { count: -1, lo: 0, hi: 0 };
    events.forEach(([pos, step], i) => {
      count += step;
      const end = i + 1 < events.length ? events[i + 1][0] : pos;
      if (count > best.count || (count === best.count && end - pos > best.hi - best.lo)) best = { count, lo: pos, hi: end };
    });
    return { ...best, d };
  };
  const none = at(0);
  let fitted = none;
  for (let ppm = -2000; ppm <= 2000; ppm += 5) {
    const c = at(ppm * 1e-6);
    if (c.count > fitted.count) fitted = c;
  }
  const best = fitted.count - none.count > 0.02 * frames.length ? fitted : none;
  const offset = (best.lo + best.hi) / 2;
  return { inside: best.count, width: best.hi - best.lo, driftPpm: best.d * 1e6, fittedPpm: fitted.d * 1e6,
    gain: fitted.count - none.count, capture: xs.map((x) => x * (1 + best.d) + offset) };
}

// The sender side and the receiver of one stream's decoded frames.
function split(name, frames, legs) {
  const joined = frames.filter((f) => legs.sub.frames.has(f.rtp) && legs.source && legs.source.frames.has(f.rtp));
  if (joined.length < 20) throw new Error(`${name}: only ${joined.length} of ${frames.length} decoded frames found on both legs`);
  const { inside, width, driftPpm, fittedPpm, gain, capture } = captureOffset(joined);
  const rows = { wait: [], toFirst: [], firstToLast: [], sender: [], service: [], receiver: [], total: [] };
  joined.forEach((f, i) => {
    const src = legs.source.frames.get(f.rtp);
    const sub = legs.sub.frames.get(f.rtp);
    rows.wait.push(capture[i] - f.painted);
    rows.toFirst.push(src.first - capture[i]);
    rows.firstToLast.push(src.last - src.first);
    rows.sender.push(src.last - f.painted);
    rows.service.push(sub.last - src.last);
    rows.receiver.push(f.decoded - sub.last);
    rows.total.push(f.decoded - f.painted);
  });
  return { rows, inside, width, driftPpm, fittedPpm, gain, joined: joined.length, frames: frames.length };
}

// utime + stime (clock ticks) of each process.
const TICK = 100;  // USER_HZ on Linux
function ticks(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, Number(f[11]) + Number(f[12]));
    } catch (_) { /* gone */ }
  }
  return out;
}
function tree(root) {
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (_) { return; }
    for (const t of tasks) {
      let children = '';
      try { children = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8'); } catch (_) { continue; }
      for (const c of children.trim().split(/\s+/).filter(Boolean)) walk(Number(c));
    }
  };
  walk(root);
  return out;
}
// The browser process of the Chromium whose profile is `profile` (its children carry no --user-data-dir).
function browserOf(profile) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (_) { continue; }
    const args = cmd.split('\0');
    if (args.includes(`--user-data-dir=${profile}`) && !args.some((a) => a.startsWith('--type='))) return Number(pid);
  }
  throw new Error(`no Chromium process with the profile ${profile}`);
}
const cpuSince = (before, after) => {
  let sum = 0;
  for (const [pid, t] of after) sum += t - (before.get(pid) || 0);
  return sum / TICK;
};

// The recorder of the packets on the wire (rtp_timing.py --packets), until stopped or `ms` have passed.
async function startRecorder(file, ms) {
  const child = start('python3', [path.join(__dirname, 'rtp_timing.py'), '--packets', file, String(ms / 1000)], { PATH: process.env.PATH });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await Promise.race([waitLine(child, /^rtp_timing: recording$/, 10000),
    exited.then(({ code }) => { throw new Error(`rtp_timing.py ended (${code}) before recording: ${err.trim()}`); })]);
  return {
    stop: async () => {
      child.kill('SIGTERM');
      const r = await Promise.race([exited, sleep(15000).then(() => null)]);
      if (!r) { child.kill('SIGKILL'); throw new Error('rtp_timing.py did not stop within 15 s'); }
      if (r.code !== 0) throw new Error(`rtp_timing.py failed (${r.code ?? r.signal}): ${err.trim()}`);
    },
  };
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
    // Chromium's page does not take our track: on its one connection the track often arrived but was
    // never assembled into frames (no codec bound to it; a quirk of this page's set-up, not of either
    // sender), and then its receiver asked for a key frame several times a second, each of which,
    // passed on by the service, cost our stream a large frame.
    await share.connect(url, jwt.sign(secret, { room: 'bench', identity: 'chromium' }), { autoSubscribe: false });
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
    // The receiver's jitter-buffer target of each track, every 5 s from here to the end: what it
    // learned at the start and whether it unlearns it.
    const targets = { ours: [], chromium: [] };
    const sampleTargets = async () => {
      const all = await harness.call({ op: 'get_stats', pc: rx, type: 'inbound-rtp' });
      for (const [which, mid] of Object.entries(mids)) {
        const st = all.find((x) => x.kind === 'video' && x.mid === mid);
        if (st) targets[which].push({ target: st.jitterBufferTargetDelay, emitted: st.jitterBufferEmittedCount });
      }
    };
    const targetTimer = setInterval(() => { sampleTargets().catch(() => {}); }, 5000);
    closers.push(() => clearInterval(targetTimer));

    // Warm-up, then both readers for the same span.
    await sleep(2000);
    await read('ours');
    await read('chromium');
    await sleep(warmUp * 1000);
    await read('ours');
    await read('chromium');
    const packetsFile = path.join(scratch, 'packets.txt');
    const recorder = await startRecorder(packetsFile, (seconds + 30) * 1000);
    const chromiumPid = browserOf(profile);
    const cpuStart = { at: monoMs(), program: ticks([program.pid]), chromium: ticks(tree(chromiumPid)) };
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
    const chromiumTree = tree(chromiumPid);
    const cpuEnd = { at: monoMs(), program: ticks([program.pid]), chromium: ticks(chromiumTree) };
    await recorder.stop();
    if (process.env.LATENCY_PACKETS) fs.copyFileSync(packetsFile, process.env.LATENCY_PACKETS);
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
    clearInterval(targetTimer);
    for (const [which, list] of Object.entries(targets)) {
      const per = list.slice(1).map((x, i) => {
        const n = x.emitted - list[i].emitted;
        return n > 0 ? ((1000 * (x.target - list[i].target)) / n).toFixed(0) : '-';
      });
      console.log(`  receiver's target a frame, ${which}, each 5 s from the tracks' start (ms): ${per.join(' ')}`);
    }
    const ratio = pct(oursL.out, 0.5) / pct(theirsL.out, 0.5);
    console.log(`  ratio of the medians (ours / Chromium's): ${ratio.toFixed(2)}`);

    // The split, from the wire.
    const shareStats = await (await senderHarness.page('share')).evaluate(async () => {
      const out = [];
      (await window.__pcs[0].getStats()).forEach((x) => { if (x.kind === 'video' && /bound-rtp$/.test(x.type)) out.push({ ...x }); });
      return out;
    });
    const legs = {};
    let splitFailed = false;
    try {
      const wire = readPackets(packetsFile);
      const all = await harness.call({ op: 'get_stats', pc: rx });
      const byId = new Map(all.map((x) => [x.id, x]));
      const transport = all.find((x) => x.type === 'transport' && x.selectedCandidatePairId);
      const pair = transport && byId.get(transport.selectedCandidatePairId);
      const local = pair && byId.get(pair.localCandidateId);
      const viewerPort = local ? local.port : null;
      const ssrcOf = (mid) => (stats.find((x) => x.kind === 'video' && x.mid === mid) || {}).ssrc;
      const chromiumSsrc = (shareStats.find((x) => x.type === 'outbound-rtp') || {}).ssrc;
      const result = {};
      for (const [which, list] of [['ours', ours], ['chromium', theirs]]) {
        const frames = decodedFrames(list, offset, stamps, from);
        legs[which] = legsOf(wire.streams, frames, ssrcOf(mids[which]), viewerPort);
        result[which] = split(which, frames, legs[which]);
      }
      const q = (v) => `${pct(v, 0.5).toFixed(1)} (${pct(v, 0.1).toFixed(1)}-${pct(v, 0.9).toFixed(1)})`;
      console.log(`sender side and receiver per decoded frame, ms: median (p10-p90); ${result.ours.joined} of ours, ` +
        `${result.chromium.joined} of Chromium's joined to the painter's stamps and the packets on the wire`);
      const row = (label, key) => console.log(`  ${label.padEnd(50)} ${q(result.ours.rows[key]).padEnd(22)} ${q(result.chromium.rows[key])}`);
      console.log(`  ${''.padEnd(50)} ${'ours'.padEnd(22)} Chromium's`);
      row('wait for the capture (desktop change to capture)', 'wait');
      row('capture to first packet at the service', 'toFirst');
      row('first to last packet at the service', 'firstToLast');
      row('desktop change to last packet at the service', 'sender');
      row('service (last packet in to last packet out)', 'service');
      row('receiver (last packet to decoded)', 'receiver');
      row('end to end (these frames)', 'total');
      const [o, c] = [result.ours, result.chromium];
      console.log(`  capture instant: inside the bounds of ${o.inside} of ${o.joined} / ${c.inside} of ${c.joined} frames, ` +
        `over ${o.width.toFixed(1)} / ${c.width.toFixed(1)} ms (RTP clock drift against CLOCK_MONOTONIC taken as ` +
        `${o.driftPpm.toFixed(0)} / ${c.driftPpm.toFixed(0)} ppm; the most frames inside at ${o.fittedPpm.toFixed(0)} / ` +
        `${c.fittedPpm.toFixed(0)} ppm, ${o.gain} / ${c.gain} more)`);
      const who = (port) => ({ [legs.ours.source.sport]: 'the program', [legs.chromium.source.sport]: 'Chromium\'s page' })[port] || `port ${port}`;
      const legLine = (which, l) => `${which}: ${l.source.sport} -> ${l.source.dport} SSRC ${l.source.ssrc}, service -> subscriber ` +
        `${l.sub.sport} -> ${l.sub.dport} SSRC ${l.sub.ssrc}, ${l.onBoth} of ${l.onSub} RTP times on both` +
        (l.copies.length ? `; the service's copies to ${l.copies.map((c) => who(c.dport)).join(', ')}` : '');
      console.log(`  legs on the wire: ${legLine('ours', legs.ours)}; ${legLine('Chromium\'s', legs.chromium)}` +
        `${chromiumSsrc != null && chromiumSsrc !== legs.chromium.source.ssrc ? ` (Chromium's sender reports SSRC ${chromiumSsrc}: MISMATCH)` : ''}`);
      if (wire.dropped) console.log(`  the recorder lost ${wire.dropped} packets (its socket's buffer overflowed): the wire's figures miss them`);
      if (wire.unmapped) {
        console.log(`  ${wire.unmapped} packets timed when the recorder read them, not by the interface (CLOCK_REALTIME ` +
          `moved ${wire.moved.toFixed(1)} ms against CLOCK_MONOTONIC over the recording)`);
      }
      const ratioOf = (key) => pct(result.ours.rows[key], 0.5) / pct(result.chromium.rows[key], 0.5);
      console.log(`  ratios ours / Chromium's of the medians: sender side (desktop change to last packet at the service) ` +
        `${ratioOf('sender').toFixed(2)}, end to end ${ratio.toFixed(2)}`);
    } catch (e) {
      splitFailed = true;
      console.log(`sender side and receiver: not split: ${e.message}`);
    }

    // CPU over the window.
    const windowS = (cpuEnd.at - cpuStart.at) / 1000;
    const oursCpu = cpuSince(cpuStart.program, cpuEnd.program) / windowS;
    const theirsCpu = cpuSince(cpuStart.chromium, cpuEnd.chromium) / windowS;
    // Whether each side receives (and decodes) the other's track, as it would in a room.
    const programPort = legs.ours && legs.ours.source && legs.ours.source.sport;
    const toProgram = legs.chromium && legs.chromium.copies.find((c) => c.dport === programPort);
    const shareIn = shareStats.find((x) => x.type === 'inbound-rtp');
    console.log(`CPU over ${windowS.toFixed(1)} s, share of one core: the program ${(100 * oursCpu).toFixed(1)} %, ` +
      `Chromium's capturing process tree (${chromiumTree.length} processes) ${(100 * theirsCpu).toFixed(1)} %, ratio ${(oursCpu / theirsCpu).toFixed(2)}`);
    console.log(`  the program ${toProgram ? 'receives' : 'does not receive'} Chromium's track` +
      `${toProgram ? ` (${(toProgram.packets / seconds).toFixed(0)} packets a second to its port)` : ''}; ` +
      `Chromium's page ${shareIn ? `receives ours and decoded ${shareIn.framesDecoded} of its frames (${shareIn.pliCount} PLIs, ${shareIn.nackCount} NACKs sent)` : 'does not receive ours'}`);
    await quality.report({ tool: path.join(path.dirname(painterPath), 'psnr'), mode });
    if (programErr) console.log(`standard error of the program: ${programErr}`);
    return Number.isFinite(ratio) && !splitFailed ? 0 : 1;
  } finally {
    for (const close of closers.reverse()) await Promise.resolve(close()).catch(() => {});
    if (harness) await harness.close().catch(() => {});
    for (const c of children.reverse()) c.kill('SIGTERM');
    await sleep(500);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then((code) => process.exit(code), (e) => { console.error(`latency: ${e.stack || e}`); for (const c of children) c.kill('SIGKILL'); process.exit(1); });
