'use strict';
// Picture quality of received desktop tracks: the subscriber's page grabs decoded frames of each track
// (the harness's "grab_frames": I420 planes from VideoFrame.copyTo, with the counter each frame shows)
// spread over a span, and the psnr tool compares each with desktop_painter's picture of its counter,
// converted and scaled as the senders do it. Prints, per track, the PSNR of Y (median, p10, min) and
// of U and V (medians) over the frames compared, and the track's mean received bitrate over the span
// (bytesReceived of its inbound-rtp statistics: RTP payload, without headers and padding).
//
//   const quality = await start({ harness, pc, mids: { ours: '1', chromium: '2' }, seconds, stamps });
//   ... the span ...
//   await quality.report({ tool: '<build>/bench/publisher/psnr', mode: 'busy' });
//
// The frames stay in the page until report() fetches them, so that nothing but the grab itself runs in
// the page during the span (a fetch turns megabytes into base64 on the page's main thread, where the
// counter readers stamp their frames).
// PSNR_KEEP=<dir> keeps each track's frames file there (`psnr <mode> write` makes a reference to set
// beside a frame).
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const LABELS = { ours: 'the program', chromium: 'Chromium getDisplayMedia' };
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(p * (s.length - 1))] : NaN; };

async function receivedBytes(harness, pc, mids) {
  const stats = await harness.call({ op: 'get_stats', pc, type: 'inbound-rtp' });
  const out = {};
  for (const [which, mid] of Object.entries(mids)) {
    const st = stats.find((x) => x.kind === 'video' && x.mid === mid);
    if (st) out[which] = { bytes: st.bytesReceived, at: st.timestamp };
  }
  return out;
}

function runTool(tool, args) {
  return new Promise((resolve, reject) => {
    execFile(tool, args, { maxBuffer: 1 << 24 }, (e, stdout, stderr) => (e ? reject(new Error(`${tool}: ${stderr || e.message}`)) : resolve(stdout)));
  });
}

// Starts grabbing `count` frames of each track (`mids`: name -> mid of the receiver on `pc`), spread
// over `seconds`. `stamps` (counter -> time painted), when given, rules out counters never painted.
async function start({ harness, pc, mids, seconds, count = 20, stamps = null }) {
  const intervalMs = (seconds * 1000) / count;
  const before = await receivedBytes(harness, pc, mids);
  for (const mid of Object.values(mids)) await harness.call({ op: 'grab_frames', pc, mid, count, intervalMs });

  return {
    async report({ tool, mode }) {
      if (!fs.existsSync(tool)) {
        console.log(`picture quality: no ${tool} (the bench build's psnr target)`);
        return;
      }
      const after = await receivedBytes(harness, pc, mids);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'psnr-'));
      try {
        console.log(`picture quality over ${seconds} s (${mode} desktop): ${count} decoded frames a track against the ` +
          'painter\'s picture of their counters (I420, the counter row left out):');
        for (const [which, mid] of Object.entries(mids)) {
          const frames = [];
          for (const end = Date.now() + 20000; frames.length < count && Date.now() < end;) {
            const got = await harness.call({ op: 'grab_frames', pc, mid, max: 2 });
            if (got.length === 0) await new Promise((r) => setTimeout(r, 200));
            frames.push(...got);
          }
          // The frames with planes and a counter that was painted, into the tool's frames file.
          const file = path.join(dir, `${which}.i420`);
          const fd = fs.openSync(file, 'w');
          const skipped = { unreadable: 0, 'not painted': 0, 'not I420': 0 };
          let written = 0;
          for (const f of frames) {
            if (f.counter == null) skipped.unreadable += 1;
            else if (stamps && !stamps.has(f.counter)) skipped['not painted'] += 1;
            else if (!f.base64) skipped['not I420'] += 1;
            else {
              fs.writeSync(fd, `${f.counter} ${f.width} ${f.height}\n`);
              fs.writeSync(fd, Buffer.from(f.base64, 'base64'));
              written += 1;
            }
          }
          fs.closeSync(fd);
          if (process.env.PSNR_KEEP) fs.copyFileSync(file, path.join(process.env.PSNR_KEEP, `${which}.i420`));
          const lines = written ? (await runTool(tool, [mode, file])).trim().split('\n') : [];
          const rows = lines.map((l) => {
            const m = l.match(/^(\d+) (\d+x\d+) y (\S+) u (\S+) v (\S+) shift (-?\d+,-?\d+) nearest (\d+)$/);
            if (!m) throw new Error(`psnr: unexpected line ${l}`);
            return { counter: Number(m[1]), size: m[2], y: Number(m[3]), u: Number(m[4]), v: Number(m[5]), shift: m[6], nearest: Number(m[7]) };
          });
          const y = rows.map((r) => r.y);
          const rate = before[which] && after[which] && after[which].at > before[which].at
            ? `${((8 * (after[which].bytes - before[which].bytes)) / (after[which].at - before[which].at)).toFixed(0)} kbit/s received`
            : 'no bitrate';
          const sizes = [...new Set(rows.map((r) => r.size))].join(', ');
          const notes = Object.entries(skipped).filter(([, n]) => n).map(([k, n]) => `${n} ${k}`);
          if (frames.length < count) notes.push(`${count - frames.length} not grabbed`);
          // A frame nearer another counter's picture, or a displaced one, is told frame by frame.
          const odd = rows.filter((r) => r.shift !== '0,0' || r.nearest !== r.counter)
            .map((r) => `counter ${r.counter}: shift ${r.shift}, nearest ${r.nearest}`);
          console.log(`  ${LABELS[which] || which}: Y median ${pct(y, 0.5).toFixed(2)} dB (p10 ${pct(y, 0.1).toFixed(2)}, ` +
            `min ${pct(y, 0).toFixed(2)}), U ${pct(rows.map((r) => r.u), 0.5).toFixed(2)}, V ${pct(rows.map((r) => r.v), 0.5).toFixed(2)} dB; ` +
            `${rows.length} frames compared (${sizes || 'none'})${notes.length ? `, ${notes.join(', ')}` : ''}; ${rate}`);
          if (odd.length) console.log(`    not aligned with their own counter's picture: ${odd.join('; ')}`);
        }
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

module.exports = { start };
