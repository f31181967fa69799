'use strict';
// The demo's view of what the media peer receives: once a second, the received picture of the
// publishing participant goes to <folder>/latest.png (replaced atomically) and one status line to
// `print`.
const fs = require('node:fs');
const path = require('node:path');

function startViewer(service, folder, { print = (line) => process.stdout.write(`${line}\n`), intervalMs = 1000 } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const target = path.join(folder, 'latest.png');
  const temp = path.join(folder, '.latest.png.tmp');
  let busy = false;
  const tick = async () => {
    if (busy) return;
    busy = true;
    try {
      const all = [...service.rooms.values()].flatMap((r) => [...r.participants.values()]);
      const p = all.find((x) => x.tracks.some((t) => t.type === 1)) || all[0];
      if (!p) { print('viewer: waiting for a participant'); return; }
      const v = await service.media.videoStats(p.pc).catch(() => null);
      if (!v) { print(`viewer: ${p.identity}: no video yet (media ${service.media.state(p.pc)})`); return; }
      const shot = await service.media.snapshot(p.pc, 500).catch(() => null);
      if (shot) {
        fs.writeFileSync(temp, shot.png);
        fs.renameSync(temp, target);
      }
      print(`viewer: ${p.identity}: frames_decoded=${v.framesDecoded} size=${v.width}x${v.height} fps=${v.fps} bitrate_kbps=${Math.round(v.bitrate / 1000)} packets_lost=${v.packetsLost} codec=${v.codec}`);
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(() => { tick().catch((e) => print(`viewer: ${e.message}`)); }, intervalMs);
  return { stop: () => clearInterval(timer), target };
}

module.exports = { startViewer };
