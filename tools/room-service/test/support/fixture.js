'use strict';
// A room service with its media peer in this process, a second browser for scripted clients, and
// helpers to mint tokens and call the control interface.
const path = require('node:path');
const { loadProtocol } = require('../../lib/proto');
const { MediaPeer } = require('../../lib/media-peer');
const { RoomService } = require('../../lib/service');
const { startControl } = require('../../lib/control');
const jwt = require('../../lib/jwt');
const { Harness } = require(path.join(__dirname, '..', '..', '..', '..', 'tests', 'e2e', 'browser', 'lib', 'harness'));
const { ScriptedClient } = require('./client');

async function startFixture({ departureTimeoutMs = 15000 } = {}) {
  const protocol = await loadProtocol();
  const secret = jwt.generateSecret();
  const logs = [];
  const media = new MediaPeer({ log: (l) => logs.push(l) });
  const clients = new Map();
  const clientBrowser = new Harness({ onEvent: (e) => { const c = clients.get(e.pc) || clients.get(String(e.pc).replace(/s$/, "")); if (c) c.onHarnessEvent(e); } });
  await Promise.all([media.start(), clientBrowser.start()]);
  const service = new RoomService({ secret, protocol, mediaPeer: media, log: (l) => logs.push(l), departureTimeoutMs });
  const port = await service.listen(0);
  const control = await startControl(service, 0);
  const controlUrl = `http://127.0.0.1:${control.address().port}`;
  let n = 0;
  return {
    protocol, secret, service, logs,
    url: `ws://127.0.0.1:${port}`,
    httpUrl: `http://127.0.0.1:${port}`,
    token: (identity, room = 'demo') => jwt.sign(secret, { room, identity }),
    client(options = {}) {
      const c = new ScriptedClient({ protocol, harness: clientBrowser, name: `c${++n}`, ...options });
      clients.set(c.pc, c);
      return c;
    },
    async control(op, args = {}) {
      const res = await fetch(`${controlUrl}/${op}`, { method: 'POST', body: JSON.stringify(args) });
      const body = await res.json();
      if (!res.ok) { const e = new Error(body.error); e.status = res.status; throw e; }
      return body;
    },
    // The media peer's video statistics of the participant's track once it has decoded more than
    // `frames` frames, polled for up to `ms` (what it last had, or undefined, when that ran out).
    async mediaPeerVideo(participant, frames = 0, ms = 15000) {
      const end = Date.now() + ms;
      let stats;
      for (;;) {
        stats = (await this.control('stats', { participant })).video;
        if ((stats && stats.framesDecoded > frames) || Date.now() >= end) return stats;
        await new Promise((r) => setTimeout(r, 200));
      }
    },
    async stop() {
      control.close();
      await service.close();
      await Promise.all([media.close(), clientBrowser.close()]);
    },
  };
}

module.exports = { startFixture };
